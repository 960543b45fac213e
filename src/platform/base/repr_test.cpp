/*
 * Pins the exact literals that repr gives for text and bytes, among them quote choice, control
 * characters and malformed UTF-8, and the message and type names of two error classes.
 */
#include "platform/base/repr.h"

#include <gtest/gtest.h>

#include "platform/base/error.h"

namespace platform {
namespace {

using namespace literals;

TEST(Repr, TextQuoting) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\\b", "'a\\\\b'"},
      {"l1\nl2\t\r", "'l1\\nl2\\t\\r'"},
      {std::string("\x01\x7f", 2), "'\\x01\\x7f'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"\xc2\x85", "'\\x85'"},
      {"\xff", "'\\xff'"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr(c.in), c.out) << c.in;
}

TEST(Repr, Bytes) {
  EXPECT_EQ(repr("abc"_b), "b'abc'");
  // The length is passed because the literal starts with a NUL byte; its lone single quote
  // switches the result to double quotes.
  EXPECT_EQ(repr(Bytes("\x00\xff'", 3)), "b\"\\x00\\xff'\"");
  EXPECT_EQ(repr("caf\xc3\xa9"_b), "b'caf\\xc3\\xa9'");
}

TEST(Errors, OSErrorText) {
  OSError e(2, "/no/such");
  EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '/no/such'");
  EXPECT_EQ(e.type_name(), "OSError");
  ValueError v("bad");
  EXPECT_EQ(v.class_name(), "ValueError");
}

}  // namespace
}  // namespace platform
