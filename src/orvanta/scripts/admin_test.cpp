#include "orvanta/scripts/admin.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::scripts {
namespace {

Bytes b(std::string s) { return Bytes(std::move(s)); }

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LegacyState, DecodesThePlainValuesOfEveryProtocol) {
  // pickle.dumps({1: (b"x", None, True), "k": [1.5, -2]}, protocol=N) for N
  // = 0, 2 and 4, made with python3.
  const std::vector<std::string> dumps = {
      std::string("(dp0\nI1\n(c_codecs\nencode\np1\n("
                  "Vx\np2\nVlatin1\np3\ntp4\nRp5\nNI01\ntp6\nsVk\np7\n(lp8\nF1.5\naI-2\nas.",
                  88),
      std::string("\x80"
                  "\x02"
                  "}q\x00"
                  "(K\x01"
                  "c_codecs\nencode\nq\x01"
                  "X\x01"
                  "\x00"
                  "\x00"
                  "\x00"
                  "xq\x02"
                  "X\x06"
                  "\x00"
                  "\x00"
                  "\x00"
                  "latin1q\x03"
                  "\x86"
                  "q\x04"
                  "Rq\x05"
                  "N\x88"
                  "\x87"
                  "q\x06"
                  "X\x01"
                  "\x00"
                  "\x00"
                  "\x00"
                  "kq\x07"
                  "]q\x08"
                  "(G?\xf8"
                  "\x00"
                  "\x00"
                  "\x00"
                  "\x00"
                  "\x00"
                  "\x00"
                  "J\xfe"
                  "\xff"
                  "\xff"
                  "\xff"
                  "eu.",
                  87),
      std::string("\x80"
                  "\x04"
                  "\x95"
                  "%\x00"
                  "\x00"
                  "\x00"
                  "\x00"
                  "\x00"
                  "\x00"
                  "\x00"
                  "}\x94"
                  "(K\x01"
                  "C\x01"
                  "x\x94"
                  "N\x88"
                  "\x87"
                  "\x94"
                  "\x8c"
                  "\x01"
                  "k\x94"
                  "]\x94"
                  "(G?\xf8"
                  "\x00"
                  "\x00"
                  "\x00"
                  "\x00"
                  "\x00"
                  "\x00"
                  "J\xfe"
                  "\xff"
                  "\xff"
                  "\xff"
                  "eu.",
                  48),
  };
  platform::structlog::Json expected = {{"1", {"x", nullptr, true}}, {"k", {1.5, -2}}};
  for (const std::string& d : dumps) EXPECT_EQ(legacy_state_to_json(b(d)), expected);
}

TEST(LegacyState, MalformedInputIsRefusedWithinBounds) {
  const std::vector<std::string> bad = {
      "",
      "\x80\x04",                                          // no STOP
      "X\xff\xff\xff\x7f",                                 // a length beyond the data
      "h\x05.",                                            // a memo entry never stored
      "K\x01K\x02.",                                       // two values left
      "(.",                                                // a mark as the value
      "]K\x01s.",                                          // a dict item set on a list
      "cos\nsystem\n(Vtrue\ntR.",                          // a call of anything but a plain value
      "\x8a\x09\x01\x01\x01\x01\x01\x01\x01\x01\x01.",     // an integer beyond 64 bits
      std::string(100, ']') + std::string(99, 'a') + ".",  // lists nested too deeply
      std::string("]q\0h\0a.", 7),                         // a list that contains itself
      "S'\\xzz'\n.",                                       // a bad escape in a quoted string
      std::string(3 << 20, 'N') + ".",                     // more values than any state file holds
      // Memo references that double what the JSON or a global name holds at
      // every step: 2^40 values, or a name of 2^40 bytes.
      "]" +
          repeat(std::string("q\0"
                             "0(h\0h\0l",
                             9),
                 40) +
          ".",
      std::string("X\1\0\0\0a", 6) + repeat("2\x93", 40) + ".",
  };
  for (const std::string& s : bad) EXPECT_THROW(legacy_state_to_json(b(s)), ValueError) << s;
}

TEST(CertificateNames, AreSafeAsFileNamesAndKeys) {
  for (const char* ok : {"alpha", "grid-1.cert_2", "..x"})
    EXPECT_TRUE(is_valid_certificate_name(ok)) << ok;
  for (const char* no : {"", ".", "..", "a/b", "a b", "a=b", "a\nb", "ü"})
    EXPECT_FALSE(is_valid_certificate_name(no)) << no;
}

}  // namespace
}  // namespace orvanta::scripts
