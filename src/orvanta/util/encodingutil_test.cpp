/*
 * Pins down exact output for quoting, argument decoding, encoding names, normalisation and
 * directory listing. The quoting tests run tables of inputs and expected strings through the text
 * and byte overloads, while failures are checked by exception type and, where users see it, by
 * message. The listing test works in a temporary directory and the warning test subscribes to the
 * global event log, so those two touch state outside their own variables.
 */
#include "orvanta/util/encodingutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "orvanta/util/log.h"
#include "platform/options/options.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::util {
namespace {

using platform::options::UsageError;
using platform::testing::TempDir;
using platform::testing::write_file;
using ::testing::UnorderedElementsAre;

// One row of a quoting table. An empty quote_newlines follows quotemarks and an empty encoding
// means UTF-8. The input is a std::string so that the byte table can hold data that is not UTF-8.
struct QuoteCase {
  std::string in;
  bool quotemarks;
  std::optional<bool> quote_newlines;
  std::optional<std::string> encoding;
  std::string want;
};

TEST(QuoteOutput, Text) {
  const QuoteCase cases[] = {
      {"abc", true, {}, {}, "'abc'"},
      {"abc", false, {}, {}, "abc"},
      {"", true, {}, {}, "''"},
      {"a\nb", true, {}, {}, "\"a\\x0ab\""},
      {"a\nb", false, {}, {}, "a\nb"},
      {"a\nb", true, false, {}, "'a\nb'"},
      {"a\nb", false, true, {}, "\"a\\x0ab\""},
      // A leading double quote needs the single quotes; one elsewhere not.
      {"\"abc", false, {}, {}, "'\"abc'"},
      {"a\"b", false, {}, {}, "a\"b"},
      // A single quote always means double quotes, and needs no escape.
      {"it's", false, {}, {}, "\"it's\""},
      {"it's", true, {}, {}, "\"it's\""},
      {"'$`\\\"", true, {}, {}, "\"'\\$\\`\\\\\\\"\""},
      // These are safe outside double quotes only.
      {"$x", true, {}, {}, "'$x'"},
      {"a\tb\r\x7f", true, {}, {}, "\"a\\x09b\\x0d\\x7f\""},
      {"caf\xc3\xa9", true, {}, {}, "'caf\xc3\xa9'"},
      {"caf\xc3\xa9", true, {}, "ascii", "\"caf\\xe9\""},
      {"caf\xc3\xa9", true, {}, "latin-1", "'caf\xc3\xa9'"},
      {"\xe2\x82\xac", true, {}, "latin-1", "\"\\u20ac\""},
      {"\xe2\x82\xac'", true, {}, "ascii", "\"\\u20ac'\""},
      // Outside the safe ranges: C1 controls, non-characters, U+FFFD and
      // everything above the basic plane.
      {"\xc2\x85", true, {}, {}, "\"\\x85\""},
      {"\xef\xb7\x90", true, {}, {}, "\"\\ufdd0\""},
      {"\xef\xbf\xbd", true, {}, {}, "\"\\ufffd\""},
      {"\xf0\x9f\x98\x80", true, {}, {}, "\"\\U0001f600\""},
      {"\xc2\xa0\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbc",
       false,
       {},
       {},
       "\xc2\xa0\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbc"},
      // A newline kept as it is inside double quotes.
      {"a'\nb", false, false, {}, "\"a'\nb\""},
  };
  // Each row goes through both names of the function, which must agree; repr() in the failure
  // message identifies the row.
  for (const auto& c : cases) {
    EXPECT_EQ(quote_output(c.in, c.quotemarks, c.quote_newlines, c.encoding), c.want) << repr(c.in);
    EXPECT_EQ(quote_output_u(c.in, c.quotemarks, c.quote_newlines, c.encoding), c.want);
  }
}

TEST(QuoteOutput, Bytes) {
  // The literals are split after \xff because a hex escape takes in every hex digit that follows,
  // and the letter A is one.
  const QuoteCase cases[] = {
      {"\xff"
       "A",
       true,
       {},
       {},
       "b\"\\xffA\""},
      {"\xff"
       "A",
       false,
       {},
       {},
       "b\"\\xffA\""},
      // Bytes that are UTF-8 are quoted as that text.
      {"abc", true, {}, {}, "'abc'"},
      {"caf\xc3\xa9", false, {}, {}, "caf\xc3\xa9"},
      {"\xff\"$`\\'\n\t~", true, {}, {}, "b\"\\xff\\\"\\$\\`\\\\'\\x0a\\x09~\""},
      {"\xff\n", false, {}, {}, "b\"\\xff\n\""},
      {"\xc3\xa9\xff", true, {}, {}, "b\"\\xc3\\xa9\\xff\""},
  };
  for (const auto& c : cases) {
    // The view selects the byte overload, which hands valid UTF-8 on to the text rules and uses
    // b"..." for the rest.
    EXPECT_EQ(quote_output(BytesView(c.in), c.quotemarks, c.quote_newlines, c.encoding), c.want)
        << repr(BytesView(c.in));
  }
}

TEST(QuoteOutput, PathsQuoteTheirNewlines) {
  EXPECT_EQ(quote_path(std::vector<std::string>{"a", "b"}), "'a/b'");
  EXPECT_EQ(quote_path(std::vector<std::string>{"a", "b"}, false), "a/b");
  // Paths escape newlines even with quote marks off, so the newline alone brings in the double
  // quotes here.
  EXPECT_EQ(quote_path(std::vector<std::string>{"a", "b\nc"}, false), "\"a/b\\x0ac\"");
  EXPECT_EQ(quote_path(std::vector<Bytes>{"x"_b, "\xff"_b}), "b\"x/\\xff\"");
  EXPECT_EQ(quote_local_unicode_path("/node/dir"), "'/node/dir'");
  EXPECT_EQ(quote_local_unicode_path("/node/dir", false), "/node/dir");
  EXPECT_EQ(quote_local_unicode_path("/a\nb", false), "\"/a\\x0ab\"");
}

TEST(QuoteOutput, AnUnknownEncodingIsRefused) {
  // Thrown although "x" would need no escaping, since the encoding name is resolved before the
  // text is looked at.
  EXPECT_THROW(quote_output("x", true, std::nullopt, "no-such-encoding"), ValueError);
}

TEST(Arguments, DecodeAsUtf8OrFailWithAUsageError) {
  EXPECT_EQ(argv_to_unicode("caf\xc3\xa9"_b), "caf\xc3\xa9");
  EXPECT_EQ(argv_to_unicode(std::string_view("plain")), "plain");
  try {
    argv_to_unicode("a\xff"_b);
    // FAIL() leaves the test at once, so a call that wrongly succeeds is not passed over in
    // silence.
    FAIL() << "no error";
  } catch (const UsageError& e) {
    EXPECT_EQ(e.message(), "Argument b\"a\\xff\" cannot be decoded as utf-8.");
  }
}

TEST(Arguments, PathsMayNotStartWithADash) {
  // The base is joined on first and the ".." then removes "sub": "/base/sub/../file" becomes
  // "/base/file".
  EXPECT_EQ(argv_to_abspath(std::string_view("sub/../file"), "/base"), "/base/file");
  EXPECT_EQ(argv_to_abspath("x"_b, "/base"), "/base/x");
  try {
    // No base is given or needed, because the dash is refused before the path is made absolute.
    argv_to_abspath(std::string_view("-rf"));
    FAIL() << "no error";
  } catch (const UsageError& e) {
    EXPECT_EQ(e.message(),
              "Path argument '-rf' cannot start with '-'.\nUse './-rf' if you intended to refer "
              "to a file.");
  }
  // Decoding comes before the path checks, so undecodable bytes give the same kind of error here
  // as in argv_to_unicode().
  EXPECT_THROW(argv_to_abspath("\xff"_b), UsageError);
}

TEST(Encodings, NamesAreNormalised) {
  EXPECT_EQ(get_io_encoding(), "utf-8");
  struct Case {
    std::optional<std::string> name;
    std::string want;
  } cases[] = {
      {std::nullopt, "utf-8"},      {"UTF-8", "utf-8"}, {"cp65001", "utf-8"},
      {"US-ASCII", "ascii"},        {"646", "ascii"},   {"ANSI_X3.4-1968", "ascii"},
      {"ISO-8859-1", "iso-8859-1"},
  };
  // An absent name takes the fallback and writes a warning too, but the log subscription only
  // starts below, so that warning is not counted.
  for (const auto& c : cases) EXPECT_EQ(normalize_encoding_name(c.name), c.want);

  std::vector<std::pair<std::string, int>> events;
  auto id = log::EventLog::global().subscribe(
      [&](const log::Event& e) { events.emplace_back(e.text(), e.level); });
  // Exactly one event at level WEIRD is expected from this single call.
  normalize_encoding_name(std::nullopt);
  // The callback writes to the local vector through a reference, so it must be gone before the
  // vector is.
  log::EventLog::global().unsubscribe(id);
  EXPECT_EQ(events, (std::vector<std::pair<std::string, int>>{
                        {"Warning: falling back to UTF-8 encoding.", log::WEIRD}}));
  try {
    normalize_encoding_name("No-Such-Encoding");
    FAIL() << "no error";
  } catch (const AssertionError& e) {
    // The message carries the lower-cased name, not the spelling that was passed in.
    EXPECT_EQ(e.message(),
              "The character encoding 'no-such-encoding' is not supported for conversion.");
  }
  // The value depends on the environment running the test, so only its presence can be checked.
  EXPECT_FALSE(get_filesystem_encoding().empty());
}

TEST(Text, PrintableAsciiAndConversions) {
  EXPECT_TRUE(is_printable_ascii("Hello, world!\r\n~"_b));
  // Empty input is printable, as there is no byte to fail the test.
  EXPECT_TRUE(is_printable_ascii(""_b));
  EXPECT_FALSE(is_printable_ascii("tab\there"_b));
  EXPECT_FALSE(is_printable_ascii("\x7f"_b));
  EXPECT_FALSE(is_printable_ascii("caf\xc3\xa9"_b));
  EXPECT_EQ(to_bytes("caf\xc3\xa9"), "caf\xc3\xa9"_b);
  EXPECT_EQ(to_bytes("\xff"_b), "\xff"_b);
  EXPECT_EQ(unicode_to_url("a b"), "a b"_b);
  EXPECT_EQ(unicode_to_output("x\n"), "x\n");
}

TEST(Text, NormalizeComposes) {
  // "e" followed by U+0301 becomes the single character U+00E9; the next line shows that the
  // composed form is left as it is.
  EXPECT_EQ(normalize("e\xcc\x81"), "\xc3\xa9");
  EXPECT_EQ(normalize("\xc3\xa9"), "\xc3\xa9");
  // Split so that the B is not read as part of the hex escape.
  EXPECT_EQ(normalize("A\xcc\x8a"
                      "B"),
            "\xc3\x85"
            "B");  // Å
  EXPECT_EQ(normalize(""), "");
  EXPECT_THROW(normalize("\xff"), ValueError);
}

TEST(Listdir, NamesAsTextAndUnrepresentableNamesRefused) {
  TempDir dir;
  write_file(dir / "a", "");
  write_file(dir / "caf\xc3\xa9", "");
  std::filesystem::create_directory(dir / "sub");
  // Compared without regard to order, because the listing keeps whatever order the system gives.
  EXPECT_THAT(listdir_unicode(dir.str()), UnorderedElementsAre("a", "caf\xc3\xa9", "sub"));
  // Created only after the successful listing, since one such name makes the whole call throw.
  write_file(dir / "bad\xff", "");
  EXPECT_THROW(listdir_unicode(dir.str()), FilenameEncodingError);
  // Here the directory itself cannot be opened, a different error from a bad name inside it.
  EXPECT_THROW(listdir_unicode((dir / "missing").string()), OSError);
}

}  // namespace
}  // namespace orvanta::util
