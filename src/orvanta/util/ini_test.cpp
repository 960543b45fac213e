/*
 * Checks IniDocument on small literal texts: reading and overriding, the order of sections and
 * keys, the errors for bad text and bad values, and the written form. Tests of reading go through
 * parse() and then query the document, while those of booleans and of set() build one by hand, so
 * that values arrive without the reader's stripping. The expected strings spell out the dialect,
 * so a changed rule in the reader has to be changed here as well.
 */
#include "orvanta/util/ini.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace orvanta::util {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Lets the exceptions of read_string through, so a test can wrap the call itself in EXPECT_THROW.
IniDocument parse(std::string_view text) {
  IniDocument d;
  d.read_string(text);
  return d;
}

// One text and one value looked up in it; name labels the case in a failure trace.
struct ValueCase {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  const char* want;
};

TEST(IniDocument, ReadsValuesInTheDialect) {
  const ValueCase cases[] = {
      {"repeated section and key: last value wins",
       "[node]\nnickname = first\n[other]\nx = 1\n[node]\nnickname = second\n", "node", "nickname",
       "second"},
      {"keys are folded to lower case", "[node]\nNickName = Alice\n", "node", "nickname", "Alice"},
      {"lookups fold too", "[node]\nnickname = Alice\n", "node", "NICKNAME", "Alice"},
      {"a # inside a value belongs to it", "[a]\nk = one # two\n", "a", "k", "one # two"},
      {"colon delimiter", "[a]\nk: v\n", "a", "k", "v"},
      {"the first delimiter ends the key", "[a]\nk = x:y=z\n", "a", "k", "x:y=z"},
      {"colon first", "[a]\nk:x=y\n", "a", "k", "x=y"},
      {"blanks around key and value", "[a]\n k \t=\t  v w  \n", "a", "k", "v w"},
      {"empty value", "[a]\nk =\n", "a", "k", ""},
      {"continuation lines", "[a]\nk = one\n  two\n\n\tthree\nj = x\n", "a", "k",
       "one\ntwo\n\nthree"},
      {"trailing empty lines are dropped", "[a]\nk = v\n\n\n", "a", "k", "v"},
      {"comments inside a value are skipped", "[a]\nk = one\n  # not me\n  two\n", "a", "k",
       "one\ntwo"},
      {"an indented key continues the one before", "[a]\nk = one\n j = two\n", "a", "k",
       "one\nj = two"},
      {"text after the header's bracket is ignored", "[a] trailing\nk = v\n", "a", "k", "v"},
      {"the header runs to the last bracket", "[a]b]\nk = v\n", "a]b", "k", "v"},
      {"DEFAULT keys are seen in every section", "[DEFAULT]\nd = 1\n[a]\n", "a", "d", "1"},
      {"a section's own key hides the DEFAULT one", "[DEFAULT]\nd = 1\n[a]\nd = 2\n", "a", "d",
       "2"},
      {"references in the same section", "[a]\nbase = /x\npath = %(base)s/y\n", "a", "path",
       "/x/y"},
      {"references to DEFAULT, case-insensitively", "[DEFAULT]\nBase = /x\n[a]\np = %(BASE)s\n",
       "a", "p", "/x"},
      {"nested references", "[a]\nx = 1\ny = %(x)s2\nz = %(y)s3\n", "a", "z", "123"},
      {"a DEFAULT value resolves in the reading section",
       "[DEFAULT]\np = %(n)s!\n[a]\nn = A\n[b]\nn = B\n", "b", "p", "B!"},
      {"%% is one %", "[a]\nk = 50%%\n", "a", "k", "50%"},
      {"carriage returns are white space", "[a]\r\nk = v\r\n", "a", "k", "v"},
      {"non-ASCII white space is stripped", "[a]\nk =\xc2\xa0v\xe3\x80\x80\n", "a", "k", "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh document per case, since read_string adds to what is already there.
    IniDocument d = parse(c.text);
    EXPECT_EQ(d.get(c.section, c.key), c.want);
  }
}

TEST(IniDocument, SectionsKeepFirstAppearanceOrderAndCase) {
  IniDocument d = parse(
      "# leading comment\n[b]\nz = 1\n[DEFAULT]\nd = 0\n[a]\ny = 2\n[b]\nx = 3\nz = 4\n[B]\n");
  // "b" is opened twice but listed once, at its first place, and "B" is a section of its own.
  EXPECT_THAT(d.sections(), ElementsAre("b", "a", "B"));
  EXPECT_FALSE(d.has_section("DEFAULT"));
  // A repeated key keeps its first place; DEFAULT keys come last.
  EXPECT_THAT(d.options("b"), ElementsAre("z", "x", "d"));
  // [B] has no keys itself, so only the inherited one shows.
  EXPECT_THAT(d.options("B"), ElementsAre("d"));
  // items(): DEFAULT keys first, then the section's own.
  EXPECT_EQ(d.items("b"), (IniDocument::Items{{"d", "0"}, {"z", "4"}, {"x", "3"}}));
  // Section names keep their case while keys are folded, so "D" finds "d".
  EXPECT_TRUE(d.has_option("B", "D"));
  // DEFAULT does have "d", but an unknown section does not inherit it.
  EXPECT_FALSE(d.has_option("missing", "d"));
}

TEST(IniDocument, CommentLinesAreNeverKeys) {
  // Each comment line holds a "=", so it would turn into a key if the reader looked for the
  // delimiter before the comment sign.
  IniDocument d = parse("[a]\n# k = v\n; j = w\n   # i = u\nreal = 1\n");
  EXPECT_THAT(d.options("a"), ElementsAre("real"));
}

TEST(IniDocument, RefusesTextOutsideTheDialect) {
  // The header on the second line comes too late: the first key line throws at once.
  EXPECT_THROW(parse("k = v\n[a]\n"), MissingSectionHeaderError);
  try {
    // Two bad lines in a row: both must be in the message, which shows that reading goes on after
    // the first.
    parse("[a]\nok = 1\nnot a key line\n= no key\n");
    FAIL() << "no ParsingError";
  } catch (const ParsingError& e) {
    // The line number is padded to two columns, hence the two blanks, and the quoted line keeps
    // its line end as an escape.
    EXPECT_THAT(e.message(), HasSubstr("[line  3]: 'not a key line\\n'"));
    EXPECT_THAT(e.message(), HasSubstr("[line  4]: '= no key\\n'"));
  }
  // "[]" is not a header but a line without a delimiter.
  EXPECT_THROW(parse("[a]\n[]\n"), ParsingError);
}

TEST(IniDocument, InterpolationFailuresSurfaceWhenTheValueIsRead) {
  IniDocument d = parse(
      "[a]\n"
      "single = 50%\n"
      "unknown = %(nope)s\n"
      "unclosed = %(x\n"
      "loop = %(loop)s\n"
      "fine = ok\n");
  // The bad values beside it do no harm, since each is expanded only when asked for.
  EXPECT_EQ(d.get("a", "fine"), "ok");
  EXPECT_EQ(d.get_raw("a", "single"), "50%");
  // In order: a "%" before the end of the value, an unknown name, a reference without ")s", and a
  // cycle stopped by the depth limit.
  for (const char* key : {"single", "unknown", "unclosed", "loop"}) {
    EXPECT_THROW(d.get("a", key), InterpolationError) << key;
  }
  EXPECT_THROW(d.get("b", "fine"), NoSectionError);
  EXPECT_THROW(d.get("a", "missing"), NoOptionError);
}

TEST(IniDocument, ReferencesThatMultiplyStopInsteadOfGrowingWithoutBound) {
  // Each level repeats the one below 64 times: fully expanded, z would be
  // 64^5 copies of a short text.
  std::string text = "[a]\nv0 = abc%%\n";
  for (int i = 1; i <= 5; ++i) {
    text += "v" + std::to_string(i) + " = ";
    for (int j = 0; j < 64; ++j) text += "%(v" + std::to_string(i - 1) + ")s";
    text += "\n";
  }
  IniDocument d = parse(text);
  // "abc%%" expands to the 4 bytes "abc%", and v1 holds 64 of them: 256.
  EXPECT_EQ(d.get("a", "v1").size(), 64u * 4);
  auto start = std::chrono::steady_clock::now();
  // From v5 down to v0 is 6 levels, within the depth limit of 10, so it is the size limit that
  // throws: 64^3 * 4 bytes for v3 is exactly 2^20 and still fits, v4 is beyond it.
  EXPECT_THROW(d.get("a", "v5"), InterpolationError);
  // A time bound, because checking the size only after full expansion would also throw, but far
  // too late.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(IniDocument, BooleanReadings) {
  IniDocument d;
  d.add_section("a");
  for (const char* t : {"1", "yes", "true", "on", "YES", "True", "oN"}) {
    d.set("a", "k", t);
    EXPECT_TRUE(d.get_boolean("a", "k")) << t;
  }
  for (const char* f : {"0", "no", "false", "off", "No", "FALSE", "Off"}) {
    d.set("a", "k", f);
    EXPECT_FALSE(d.get_boolean("a", "k")) << f;
  }
  // The empty string and the blank after "true" arrive unchanged because set() does not strip.
  for (const char* bad : {"", "2", "y", "enabled", "true "}) {
    d.set("a", "k", bad);
    EXPECT_THROW(d.get_boolean("a", "k"), ValueError) << bad;
  }
}

TEST(IniDocument, SetRefusesValuesThatCannotBeReadBack) {
  IniDocument d;
  d.add_section("a");
  EXPECT_THROW(d.set("a", "k", "50%"), ValueError);
  EXPECT_THROW(d.set("a", "k", "%(x"), ValueError);
  // A refused value must leave nothing behind, not even the key.
  EXPECT_FALSE(d.has_option("a", "k"));
  // Accepted although no key "x" exists: set() checks the form of a reference, not its target.
  d.set("a", "K", "50%% of %(x)s");
  EXPECT_EQ(d.get_raw("a", "k"), "50%% of %(x)s");
  EXPECT_THROW(d.set("nope", "k", "v"), NoSectionError);
  EXPECT_THROW(d.add_section("a"), DuplicateSectionError);
  EXPECT_THROW(d.add_section("DEFAULT"), ValueError);
}

TEST(IniDocument, WritesTheWriterFormatAndReadsItBack) {
  IniDocument d = parse(
      "[DEFAULT]\nd = 1\n[node]\nnickname = x\nmulti = one\n  two\n\n  three\n[empty]\n"
      "[client]\nfurl = pb://a#b\nkeep = 50%%\n");
  // The two-space indent of the input comes back as a tab, and the empty line inside "multi" as a
  // lone tab, which the reader treats as an empty line again.
  const std::string want =
      "[DEFAULT]\nd = 1\n\n"
      "[node]\nnickname = x\nmulti = one\n\ttwo\n\t\n\tthree\n\n"
      "[empty]\n\n"
      "[client]\nfurl = pb://a#b\nkeep = 50%%\n\n";
  EXPECT_EQ(d.write(), want);

  IniDocument back = parse(d.write());
  // Writing the reread document must give the same text, so a further round trip changes nothing.
  EXPECT_EQ(back.write(), want);
  EXPECT_EQ(back.get("node", "multi"), "one\ntwo\n\nthree");
  EXPECT_EQ(back.get("client", "keep"), "50%");
}

}  // namespace
}  // namespace orvanta::util
