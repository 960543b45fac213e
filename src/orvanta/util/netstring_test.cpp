/*
 * Checks the framing from both sides: netstring() builds the bytes, and split_netstring,
 * split_netstring_views and plain_netstring take them apart. Most inputs come from netstring()
 * itself, so the literal bytes in the first test tie the rest to the actual format. For bad input
 * the splitter tests check the exception type, while plain_netstring must return nothing and leave
 * the caller's position where it was.
 */
#include "orvanta/util/netstring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanta::util {
namespace {

TEST(Netstring, Frames) {
  EXPECT_EQ(netstring(""_b), "0:,"_b);
  EXPECT_EQ(netstring("abc"_b), "3:abc,"_b);
  EXPECT_EQ(netstring(Bytes(12, 'x')), "12:xxxxxxxxxxxx,"_b);
}

TEST(SplitNetstring, ReadsCountStrings) {
  // "3:abc," is 6 bytes and "2:de," is 5, so the second string starts at 6 and the data ends at
  // 11.
  Bytes data = netstring("abc"_b) + netstring("de"_b);
  ASSERT_EQ(data.size(), 11u);
  auto r = split_netstring(data, 2);
  EXPECT_EQ(r.parts, (std::vector<Bytes>{"abc"_b, "de"_b}));
  EXPECT_EQ(r.position, 11u);

  r = split_netstring(data, 1);
  EXPECT_EQ(r.parts, (std::vector<Bytes>{"abc"_b}));
  EXPECT_EQ(r.position, 6u);

  r = split_netstring(data, 1, 6);
  EXPECT_EQ(r.parts, (std::vector<Bytes>{"de"_b}));
  EXPECT_EQ(r.position, 11u);

  r = split_netstring(netstring(""_b), 1);
  EXPECT_EQ(r.parts, (std::vector<Bytes>{""_b}));
}

// The views are the parts in place: at the offsets of their bytes in the data.
TEST(SplitNetstring, ViewsAreThePartsInPlace) {
  // The frames take 6, 3 and 5 bytes, 14 in all. Each payload starts two bytes into its frame,
  // after one digit and the colon: 0+2, 6+2 and 9+2.
  Bytes data = netstring("abc"_b) + netstring(""_b) + netstring("de"_b);
  auto v = split_netstring_views(data, 3, 0);
  EXPECT_EQ(v.position, 14u);
  ASSERT_EQ(v.parts.size(), 3u);
  const size_t offsets[] = {2, 8, 11};
  for (size_t i = 0; i < 3; ++i) {
    // Comparing addresses shows that nothing was copied, and it holds the empty part to a place in
    // the data too, at offset 8.
    EXPECT_EQ(v.parts[i].data(), data.data() + offsets[i]) << i;
    EXPECT_EQ(Bytes(v.parts[i]), split_netstring(data, 3).parts[i]) << i;
  }
}

TEST(SplitNetstring, RequiredTrailer) {
  Bytes data = netstring("abc"_b) + netstring("de"_b);
  auto r = split_netstring(data, 1, 0, netstring("de"_b));
  EXPECT_EQ(r.parts, (std::vector<Bytes>{"abc"_b}));
  EXPECT_EQ(r.position, 11u);
  // One trailer differs in a byte, one is too short, one is empty and one is too long. The empty
  // one is still a demand, namely that nothing is left, unlike passing no trailer at all.
  for (Bytes trailer : {"2:df,"_b, "2:de"_b, ""_b, "2:de,,"_b}) {
    try {
      split_netstring(data, 1, 0, trailer);
      ADD_FAILURE() << trailer.as_chars();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "leftover data in netstrings");
    }
  }
}

TEST(SplitNetstring, RanOut) {
  Bytes data = netstring("abc"_b) + netstring("de"_b);
  // From 0 two strings are read before the third is missing; from 11, the exact end, there is not
  // even a first.
  for (size_t start : {0u, 11u}) {
    try {
      split_netstring(data, 3, start);
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "ran out of netstrings");
    }
  }
  // Position 12 lies beyond the 11 bytes, which is a caller's error and not a shortage of strings.
  EXPECT_THROW(split_netstring(data, 1, 12), AssertionError);
}

// Framing faults: none may read past the data or end the process.
TEST(SplitNetstring, FramingFaults) {
  enum Kind { Value, Assertion };
  struct Case {
    std::string data;
    Kind kind;
  };
  for (const auto& c : std::vector<Case>{
           {"abc", Value},  // no colon
           {"x:abc,", Value},
           {":abc,", Value},  // empty length
           {"-1:a,", Value},
           {"+3:abc,", Value},
           {" 3:abc,", Value},
           {"3 :abc,", Value},
           {"0x3:abc,", Value},
           {"3:ab", Assertion},   // shorter than its length
           {"3:abc", Assertion},  // comma missing at the very end
           {"3:abcd", Assertion},
           {"3:abc;", Assertion},
           {"18446744073709551615:a,", Assertion},  // would wrap a 64-bit offset
           {"18446744073709551616:a,", Assertion},  // does not fit 64 bits
           {"99999999999999999999999999999999:a,", Assertion},
       }) {
    Bytes data(c.data);
    if (c.kind == Value)
      EXPECT_THROW(split_netstring(data, 1), ValueError) << c.data;
    else
      EXPECT_THROW(split_netstring(data, 1), AssertionError) << c.data;
  }
}

TEST(SplitNetstring, FaultInLaterStringFailsTheCall) {
  // The second length claims 5 bytes where only "de," remains. The exception also discards "abc",
  // so a caller gets no partial result.
  Bytes data = netstring("abc"_b) + "5:de,"_b;
  EXPECT_THROW(split_netstring(data, 2), AssertionError);
}

TEST(PlainNetstring, ReadsWhatSplitReadsAndRefusesFaultsWithoutMoving) {
  // Leading zeros are accepted: "007" reads as a length of 7.
  Bytes data = netstring("abc"_b) + netstring(""_b) + "007:abcdefg,"_b;
  const SplitNetstringViews split = split_netstring_views(data, 3);
  size_t position = 0;
  for (BytesView expected : split.parts) {
    std::optional<BytesView> part = plain_netstring(data, position);
    ASSERT_TRUE(part);
    EXPECT_EQ(*part, expected);
  }
  EXPECT_EQ(position, split.position);
  // At the exact end there is no netstring to read, so the result is empty here too.
  EXPECT_FALSE(plain_netstring(data, position));
  for (const char* faulty :
       {"abc", "x:abc,", ":abc,", "-1:a,", " 3:abc,", "3 :abc,", "3:ab", "3:abc", "3:abc;",
        "18446744073709551615:a,", "99999999999999999999999999999999:a,"}) {
    Bytes bytes(faulty);
    size_t at = 0;
    EXPECT_FALSE(plain_netstring(bytes, at)) << faulty;
    EXPECT_EQ(at, 0u) << faulty;
  }
}

}  // namespace
}  // namespace orvanta::util
