/*
 * Checks the alias functions against alias files written to a temporary directory and against
 * capability strings built by hand. The tests go from reading and appending alias files to
 * resolving command-line paths and refusing names. Where there are many inputs, a table holds the
 * expected result beside each one, and an empty expected string stands for the marker or for a
 * failure.
 */
#include "orvanta/scripts/aliases.h"

#include <gtest/gtest.h>

#include "orvanta/uri.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::scripts {
namespace {

using platform::testing::read_file;
using platform::testing::TempDir;
using platform::testing::write_file;

// Must already be in canonical form, since the tests expect to get this text back unchanged after
// it has been parsed and printed.
const std::string kDir =
    "URI:DIR2:o53xo53xo53xo53xo53xo53xo4:mztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmzta";
const std::string kChk =
    "URI:CHK:nnvww23lnnvww23lnnvww23lnm:ov2xk5lvov2xk5lvov2xk5lvov2xk5lvov2xk5lvov2xk5lvov2q:3:10:"
    "123456";

// The aliases file is applied after root_dir.cap, so its "quarn" line replaces the kChk read
// first. Blanks around a line and around the capability go, but the one before the colon stays, so
// "work :x" defines "work " and leaves "work" alone.
TEST(GetAliases, ReadsBothFilesLaterLinesWinAndBlanksBelongToNames) {
  TempDir d;
  std::filesystem::create_directory(d / "private");
  write_file(d / "private" / "root_dir.cap", "  " + kChk + "\n");
  write_file(d / "private" / "aliases",
             "# comment\n\n  work: " + kDir + "  \nwork :x\nquarn: " + kDir + "\n");
  AliasMap a = get_aliases(d.str());
  EXPECT_EQ(a, (AliasMap{{"quarn", kDir}, {"work", kDir}, {"work ", "x"}}));

  write_file(d / "private" / "aliases", "no colon here\n");
  EXPECT_THROW(get_aliases(d.str()), ValueError);
  EXPECT_TRUE(get_aliases((d / "absent").string()).empty());
}

// The starting text has no final newline. Appending directly would give "a: xb: ..." and spoil
// both entries, so the expected text has a line end in between. The sibling file must be gone
// afterwards.
TEST(AddLineToAliasfile, EndsTheLastLineFirst) {
  TempDir d;
  std::string file = (d / "aliases").string();
  write_file(file, "a: x");
  add_line_to_aliasfile({}, file, "b", kDir);
  EXPECT_EQ(read_file(file), "a: x\nb: " + kDir + "\n");
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
}

// A colon ends an alias only when no slash comes before it: "local/a:b" is a plain path, "c:x"
// names the alias "c". With drive letters on, "c:x" is local only when no default alias is given.
// An alias for a file capability is found but refused.
TEST(GetAlias, Resolution) {
  const AliasMap aliases{{"work", kDir}, {"file", kChk}};
  struct Case {
    std::string arg;
    bool with_default;
    bool drives;
    std::string cap;  // "" for the local-path marker
    std::string path;
    std::string error;  // the start of a QuarnError's message
  } cases[] = {
      {"work:docs/a.txt", true, false, kDir, "docs/a.txt", ""},
      {"  work:x  ", true, false, kDir, "x", ""},
      {kDir + ":./a/b:c", true, false, kDir, "a/b:c", ""},
      {kDir + "/a/b", true, false, kDir, "a/b", ""},
      {kChk, false, false, kChk, "", ""},
      {"ro." + kDir + "/x", true, false, "ro." + kDir, "x", ""},
      {"c:x", false, true, "", "c:x", ""},
      {"c:x", false, false, "", "", "error: Unknown alias 'c', please create it"},
      {"c:x", true, true, "", "", "error: Unknown alias 'c'"},
      {"local/a:b", false, false, "", "local/a:b", ""},
      {"plain", false, false, "", "plain", ""},
      {"plain", true, false, "", "",
       "error: No alias specified, and the default 'quarn' alias doesn't exist. To create it, "
       "use 'quarn create-alias quarn'."},
      {"file:x", true, false, "", "", "error: the alias 'file' does not name a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    std::optional<std::string_view> def;
    if (c.with_default) def = DEFAULT_ALIAS;
    if (!c.error.empty()) {
      try {
        get_alias(aliases, c.arg, def, c.drives);
        // Reached only if get_alias returned; without it a missing error would pass unnoticed.
        ADD_FAILURE() << "no error";
      } catch (const QuarnError& e) {
        EXPECT_TRUE(e.message().starts_with(c.error)) << e.message();
      }
      continue;
    }
    ResolvedPath r = get_alias(aliases, c.arg, def, c.drives);
    if (c.cap.empty())
      EXPECT_TRUE(std::holds_alternative<DefaultAliasMarker>(r.rootcap));
    else
      EXPECT_EQ(std::get<std::string>(r.rootcap), c.cap);
    EXPECT_EQ(r.path, c.path);
  }
  // A path without alias uses the default alias when it exists.
  AliasMap with_default{{"quarn", kDir}};
  EXPECT_EQ(std::get<std::string>(get_alias(with_default, "a/b:c", DEFAULT_ALIAS).rootcap), kDir);
}

TEST(GetAlias, PrintsWriteableDirectoriesAsTheParserDoes) {
  // 26 base32 characters carry 130 bits for a 128-bit key, so the last one has two spare bits. "4"
  // is 28 (11100) and leaves them clear; "5" is 29 (11101) and sets one, which makes the changed
  // key below invalid.
  const std::string key = "o53xo53xo53xo53xo53xo53xo4";
  const std::string fp = "mztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmzta";
  const std::string dir = "URI:DIR2:" + key + ":" + fp, mdmf = "URI:DIR2-MDMF:" + key + ":" + fp;
  struct Case {
    std::string cap;
    std::string printed;  // "" when it is no directory capability
  } cases[] = {
      {dir, dir},
      {mdmf, mdmf},
      // A later field of a mutable directory is dropped; only the MDMF
      // grammar admits one.
      {mdmf + ":3:131073", mdmf},
      {dir + ":3", ""},
      // Base32 whose unused low bits are set is not canonical.
      {"URI:DIR2:" + key.substr(0, 25) + "5:" + fp, ""},
      {"URI:DIR2:" + key.substr(1) + ":" + fp, ""},
      {"URI:DIR2:" + key, ""},
      {"URI:DIR2-MDMF:", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    std::string parsed;
    try {
      parsed = std::string(from_string_dirnode(c.cap)->to_string().as_chars());
    } catch (const AssertionError&) {
    }
    // A refused capability leaves the string empty, which is how the table marks it.
    EXPECT_EQ(parsed, c.printed);
    const AliasMap aliases{{"work", c.cap}};
    if (c.printed.empty()) {
      EXPECT_THROW(get_alias(aliases, "work:x", DEFAULT_ALIAS), QuarnError);
      continue;
    }
    ResolvedPath r = get_alias(aliases, "work:x", DEFAULT_ALIAS);
    EXPECT_EQ(std::get<std::string>(r.rootcap), c.printed);
  }
}

TEST(CheckAliasName, RefusesWhatTheFileCannotHoldAsIs) {
  EXPECT_EQ(check_alias_name("work"), std::nullopt);
  EXPECT_EQ(check_alias_name("{x}"), std::nullopt);
  // The colon, the blanks, the empty name and the leading "#" would each be read back differently
  // or not at all by get_aliases.
  for (std::string bad : {"a:b", "my work", "", "#x", "x\ny", "x\ty", "\x7f"})
    EXPECT_NE(check_alias_name(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace orvanta::scripts
