/*
 * Checks reference URLs in both directions, the reading of hints, the form of fresh swissnums and
 * the base32 encoder beneath them. The refusal tests work from tables in which a URL or hint
 * breaks a single rule, so a failure points at the check that changed.
 */
#include "platform/rpc/furl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/rpc/base32.h"
#include "platform/rpc/errors.h"

namespace platform::rpc {
namespace {

const std::string kTub = "ukhqiwqfd7dlh5zrwaqm6f2qvlxsbcpk";

// One URL carries a plain TCP hint, a bracketed IPv6 hint and a hint of another type, to show that
// parse_furl keeps their text and order and that printing restores the input exactly.
TEST(Furl, ParsesAndPrintsBack) {
  std::string text = "pb://" + kTub + "@tcp:example.org:3456,tcp:[::1]:80,tor:abc.onion:3457/" +
                     "zp2orjwdjbcfwzuw7qzkvs4wiinx2ceu";
  Furl f = parse_furl(text);
  EXPECT_EQ(f.tub_id, kTub);
  EXPECT_EQ(f.hints, (std::vector<std::string>{"tcp:example.org:3456", "tcp:[::1]:80",
                                               "tor:abc.onion:3457"}));
  EXPECT_EQ(f.swissnum, "zp2orjwdjbcfwzuw7qzkvs4wiinx2ceu");
  EXPECT_EQ(f.to_string(), text);
  EXPECT_EQ(swissnum_of(text), f.swissnum);
  // No hints at all is a valid (if unreachable) reference.
  EXPECT_TRUE(parse_furl("pb://" + kTub + "@/name").hints.empty());
}

// The misspelled tub id drops its first character and appends '1', so it still has 32 characters
// and gets past the length check to the alphabet check. The last entry is well formed except for
// its length, which exceeds kMaxFurlLength.
TEST(Furl, RefusesMalformedUrls) {
  std::string ok_tail = "@tcp:h:1/swiss";
  for (const std::string& bad : {
           std::string("http://") + kTub + ok_tail,
           "pb://" + kTub + "tcp:h:1/swiss",          // no @
           "pb://" + kTub.substr(1) + ok_tail,        // short tub id
           "pb://" + kTub.substr(1) + "1" + ok_tail,  // '1' is not base32
           "pb://" + kTub + "@tcp:h:1",               // no swissnum
           "pb://" + kTub + "@tcp:h:1/",              // empty swissnum
           "pb://" + kTub + "@tcp:h:1/a/b",           // '/' in the swissnum
           "pb://" + kTub + "@tcp:h:1,,tcp:h:2/swiss",
           "pb://" + kTub + "@tcp:h 1/swiss",
           "pb://" + kTub + "@tcp:h:1/" + std::string(1000, 'a'),
       }) {
    EXPECT_THROW(parse_furl(bad), BadFurlError) << bad;
  }
  try {
    // The '!' is outside the swissnum alphabet, so parsing fails while it holds the secret part;
    // the message must not reveal it.
    parse_furl("pb://" + kTub + "@tcp:h:1/secret!name");
    // Reached only when nothing was thrown, which would otherwise let the test pass without
    // checking a message.
    ADD_FAILURE();
  } catch (const BadFurlError& e) {
    EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("secret")));
  }
}

TEST(Furl, HintsAreNormalizedAndTcpHintsParsed) {
  EXPECT_EQ(normalize_hint("example.org:3456"), "tcp:example.org:3456");
  EXPECT_EQ(normalize_hint("tcp:example.org:3456"), "tcp:example.org:3456");
  EXPECT_EQ(normalize_hint("tor:abc.onion:80"), "tor:abc.onion:80");
  EXPECT_EQ(normalize_hint("i2p:abc.i2p"), "i2p:abc.i2p");
  EXPECT_EQ(hint_type("tor:abc.onion:80"), "tor");

  struct Case {
    std::string hint;
    std::optional<std::pair<std::string, uint16_t>> want;
  };
  // Ports 0 and 65536 lie just outside the accepted range of 1 to 65535. "tcp:fe80::1:80" fails
  // because an unbracketed host may not contain a colon, and "tcp::80" because its host is empty.
  for (const auto& c : std::vector<Case>{
           {"tcp:example.org:3456", std::pair<std::string, uint16_t>{"example.org", 3456}},
           {"tcp:[fe80::1]:80", std::pair<std::string, uint16_t>{"fe80::1", 80}},
           {"tcp:host=h.org:port=9", std::pair<std::string, uint16_t>{"h.org", 9}},
           {"tcp:h.org:0", std::nullopt},
           {"tcp:h.org:65536", std::nullopt},
           {"tcp:h.org", std::nullopt},
           {"tcp::80", std::nullopt},
           {"tcp:fe80::1:80", std::nullopt},
           {"tor:abc.onion:80", std::nullopt},
       }) {
    auto got = parse_tcp_hint(c.hint);
    // The assertion ends the test on a mismatch, so `c.want` is known to hold a value where it is
    // dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.hint;
    if (got) {
      EXPECT_EQ(std::make_pair(got->host, got->port), *c.want) << c.hint;
    }
  }
}

TEST(Furl, SwissnumsAreFreshBase32) {
  std::string a = new_swissnum(), b = new_swissnum();
  EXPECT_EQ(a.size(), 32u);
  // Two draws of 160 random bits coincide with negligible probability, so equality means the
  // source is not random.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
}

// The inputs run from zero to six bytes to cover each possible remainder of a five-byte group. "f"
// has 8 bits and needs two characters, the second filled with zero bits; "fooba" has 40 and fills
// eight exactly.
TEST(Base32, EncodesLowerCaseWithoutPadding) {
  // RFC 4648 test vectors, lower-cased and unpadded.
  for (const auto& [in, out] :
       std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                        {"f", "my"},
                                                        {"fo", "mzxq"},
                                                        {"foo", "mzxw6"},
                                                        {"foob", "mzxw6yq"},
                                                        {"fooba", "mzxw6ytb"},
                                                        {"foobar", "mzxw6ytboi"}}) {
    EXPECT_EQ(base32_encode(BytesView(in)), out);
  }
}

}  // namespace
}  // namespace platform::rpc
