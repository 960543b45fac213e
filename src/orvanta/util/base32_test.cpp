/*
 * Tests the codec against fixed encodings, by round trips over many lengths, and against text that
 * must be refused. The sets of final characters in the header are compared with what the encoder
 * really produces and with what the matchers accept, so the constants, the encoder and the checks
 * cannot drift apart unnoticed. The last tests cover the text forms of storage indexes and node
 * ids, including the fixed index size.
 */
#include "orvanta/util/base32.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace orvanta::util {
namespace {

TEST(Base32, KnownEncodings) {
  struct Case {
    Bytes data;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{
           {""_b, ""},
           {"f"_b, "my"},
           {"fo"_b, "mzxq"},
           {"foo"_b, "mzxw6"},
           {"foob"_b, "mzxw6yq"},
           {"fooba"_b, "mzxw6ytb"},
           {"foobar"_b, "mzxw6ytboi"},
           {Bytes(16, 0), "aaaaaaaaaaaaaaaaaaaaaaaaaa"},
           {Bytes(5, 0xff), "77777777"},
       }) {
    EXPECT_EQ(b2a(c.data), Bytes(c.text)) << c.text;
    EXPECT_EQ(a2b(std::string_view(c.text)), c.data) << c.text;
  }
}

TEST(Base32, RoundTripsEveryLength) {
  // The fixed seed gives the same bytes on every run.
  std::mt19937 rng(7);
  // Covers every remainder modulo 5 many times over, with and without whole groups in front.
  for (size_t n = 0; n <= 70; ++n) {
    Bytes data;
    for (size_t i = 0; i < n; ++i) data.push_back(static_cast<uint8_t>(rng()));
    Bytes text = b2a(data);
    EXPECT_EQ(text.size(), base32_length(n));
    EXPECT_TRUE(could_be_base32_encoded(text));
    EXPECT_TRUE(is_base32_of_length(text, n));
    // One more byte always needs at least one more character, so the same text can never fit both
    // lengths.
    EXPECT_FALSE(is_base32_of_length(text, n + 1));
    EXPECT_EQ(a2b(text), data);
    EXPECT_EQ(a2b_if_canonical(text), data);
  }
  EXPECT_EQ(base32_length(20), 32u);
  EXPECT_EQ(base32_length(32), 52u);
}

TEST(Base32, RefusesNonCanonicalText) {
  // Despite its name it holds 25 characters; the one appended below makes 26, the length for 16
  // bytes. That last character has two spare bits, which 'b' (1) and 'c' (2) set and '4' (28)
  // leaves clear.
  std::string a26(25, 'a');
  for (std::string text : {
           std::string("MZXW6"),            // upper case
           std::string("mzxw6ytb======="),  // fill
           std::string("mz=q"),
           std::string("a"),  // lengths 1, 3 and 6 modulo 8
           std::string("aaa"),
           std::string("aaaaaa"),
           std::string("aaaaaaaaa"),
           a26 + "b",  // spare bits set
           a26 + "c",
           std::string("mzxw7"),
           std::string("m1"),  // not in the alphabet
           std::string("m8"),
           std::string("m\0", 2),
           std::string("ma\xc3\xa9"),
       }) {
    EXPECT_FALSE(could_be_base32_encoded(text)) << text;
    EXPECT_THROW(a2b(text), AssertionError) << text;
    EXPECT_THROW(si_a2b(text), AssertionError) << text;
    // The same text gives no value here instead of an exception.
    EXPECT_FALSE(a2b_if_canonical(Bytes(text))) << text;
  }
  EXPECT_TRUE(could_be_base32_encoded(a26 + "4"));
  EXPECT_EQ(a2b(a26 + "4").size(), 16u);
}

// The final-character sets are exactly the characters the encoder can put
// last, and the matcher functions and could_be_base32_encoded agree with them.
TEST(Base32, FinalCharacterSetsAgreeWithEncoder) {
  struct Case {
    size_t nbytes;
    int bits;
    std::string_view set;
  };
  for (const auto& c : std::vector<Case>{{1, 3, BASE32CHAR_3bits},
                                         {2, 1, BASE32CHAR_1bits},
                                         {3, 4, BASE32CHAR_4bits},
                                         {4, 2, BASE32CHAR_2bits},
                                         {5, 5, BASE32CHAR}}) {
    std::set<char> produced;
    for (int b = 0; b < 256; ++b) {
      // The filler value does not affect the result: for each of these lengths the final character
      // takes its bits from the last byte alone.
      Bytes data(c.nbytes, 0x5a);
      data.set(c.nbytes - 1, static_cast<uint8_t>(b));
      produced.insert(b2a(data).as_chars().back());
    }
    // Equality in both directions: a character missing from the set fails as well as one too many.
    EXPECT_EQ(produced, std::set<char>(c.set.begin(), c.set.end())) << c.nbytes;
    // Zero bytes encode to a run of 'a'; replacing the last one tries every possible byte in the
    // final place while the rest stays valid.
    std::string prefix = std::string(b2a(Bytes(c.nbytes, 0)).as_chars());
    prefix.pop_back();
    for (int ch = 0; ch < 256; ++ch) {
      bool in_set = c.set.find(static_cast<char>(ch)) != std::string_view::npos;
      std::string text = prefix + static_cast<char>(ch);
      EXPECT_EQ(is_base32_final_char(static_cast<char>(ch), c.bits), in_set) << ch;
      EXPECT_EQ(could_be_base32_encoded(text), in_set) << ch;
      EXPECT_EQ(is_base32_of_length(text, c.nbytes), in_set) << ch;
    }
  }
  for (int ch = 0; ch < 256; ++ch)
    EXPECT_EQ(is_base32_char(static_cast<char>(ch)),
              BASE32CHAR.find(static_cast<char>(ch)) != std::string_view::npos);
}

TEST(Base32, OrNonePassesMissingThrough) {
  EXPECT_EQ(b2a_or_none(std::nullopt), std::nullopt);
  EXPECT_EQ(b2a_or_none("f"_b), std::optional<Bytes>("my"_b));
}

TEST(StorageIndex, TextForms) {
  // The closing 'q' (16) sets only the highest of its three significant bits, so the text is
  // canonical and must come back unchanged.
  Bytes si = a2b(std::string_view("xyaaaaaaaaaaaaaaaaaaaaaaaq"));
  ASSERT_EQ(si.size(), 16u);
  EXPECT_EQ(si_b2a(si), "xyaaaaaaaaaaaaaaaaaaaaaaaq"_b);
  EXPECT_EQ(si_to_human_readable(si), "xyaaaaaaaaaaaaaaaaaaaaaaaq");
  EXPECT_EQ(si_a2b(si_b2a(si)), si);
  EXPECT_EQ(storage_index_to_dir(si), "xy/xyaaaaaaaaaaaaaaaaaaaaaaaq");
}

TEST(StorageIndex, DirNeedsSixteenBytes) {
  // Includes the empty index and 20, the size of a node id.
  for (size_t n : {0u, 1u, 15u, 17u, 20u})
    EXPECT_THROW(storage_index_to_dir(Bytes(n, 1)), AssertionError) << n;
}

TEST(NodeId, TextForms) {
  // 20 bytes are 160 bits, exactly 32 characters, so no partial group occurs and every character
  // is '7'.
  Bytes id(20, 0xff);
  EXPECT_EQ(nodeid_b2a(id), std::string(32, '7'));
  EXPECT_EQ(shortnodeid_b2a(id), std::string(8, '7'));
}

}  // namespace
}  // namespace orvanta::util
