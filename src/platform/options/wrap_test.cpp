#include "platform/options/wrap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace platform::options {
namespace {

TEST(Wrap, WidthFromColumns) {
  struct Case {
    const char* columns;
    int width;
  } cases[] = {
      {nullptr, 80}, {"", 80},   {"abc", 80},     {"0", 80}, {"-5", 80},
      {"12x", 80},   {"40", 40}, {" 100\n", 100}, {"1", 1},  {"99999999999", 80},
  };
  for (const auto& c : cases)
    EXPECT_EQ(width_from_columns(c.columns), c.width) << (c.columns ? c.columns : "(unset)");
}

TEST(Wrap, TerminalWidthReadsColumns) {
  ::setenv("COLUMNS", "33", 1);
  EXPECT_EQ(terminal_width(), 33);
  ::setenv("COLUMNS", "wide", 1);
  EXPECT_EQ(terminal_width(), 80);
  ::unsetenv("COLUMNS");
  EXPECT_EQ(terminal_width(), 80);
}

TEST(Wrap, Fill) {
  struct Case {
    std::string in;
    int width;
    std::string out;
  } cases[] = {
      // A line may be exactly the width, never more.
      {"aaa bbb ccc", 7, "aaa bbb\nccc"},
      {"aaa bbb ccc", 6, "aaa\nbbb\nccc"},
      // White space of any kind collapses to one blank.
      {"  a \t\n b  ", 80, "a b"},
      // A word wider than the line is cut at the width.
      {"ab abcdefghij c", 4, "ab\nabcd\nefgh\nij c"},
      {"abcdefgh", 4, "abcd\nefgh"},
      // Widths count characters, not bytes.
      {"\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9", 5, "\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9\n\xc3\xa9"},
      {"", 10, ""},
      {"abc", 0, "a\nb\nc"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill(c.in, c.width), c.out) << c.in << " @" << c.width;
}

TEST(Wrap, Dedent) {
  EXPECT_EQ(dedent("    a\n      b\n    c"), "a\n  b\nc");
  // Blank lines neither count for the margin nor keep their blanks.
  EXPECT_EQ(dedent("  a\n \n  b\n"), "a\n\nb\n");
  // Tabs and blanks are different margins.
  EXPECT_EQ(dedent("\tx\n  y"), "\tx\n  y");
  EXPECT_EQ(dedent("none\n  here"), "none\n  here");
}

TEST(Wrap, Rewrap) {
  std::string text = R"(
      First paragraph with
      several   short lines.

      Second one.
  )";
  EXPECT_EQ(rewrap(text, 19), "First paragraph\nwith several short\nlines.\n\nSecond one.");
  // Runs of blank lines make one paragraph break; no empty paragraphs.
  EXPECT_EQ(rewrap("\n\na\n\n\n\nb\n\n", 80), "a\n\nb");
}

}  // namespace
}  // namespace platform::options
