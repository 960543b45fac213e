/*
 * Pins down how stream bodies are split into lines, how one JSON line is surveyed and printed,
 * when polls happen and how the statistics report looks. The manifest tests lean on each other:
 * one fixes the printed text by hand, others send the same members along the quick path and
 * through the full parser and ask for equal answers. The polling tests share a pattern in which a
 * local number stands for the clock and sleeping adds to it, so no real time passes.
 */
#include "orvanta/scripts/check_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "orvanta/scripts/cli_http.h"

namespace orvanta::scripts {
namespace {

using Json = platform::structlog::Json;

// Two cut points give three pieces, and either cut may fall at an end of the body or on the other
// cut, so empty pieces are fed too, even before the splitter has a buffer. The empty line between
// two line ends must come out as an empty string, while the unended "cut" at the end must not come
// out at all.
TEST(StreamLines, SameLinesWhereverTheBodyIsCut) {
  const std::string body = "{\"a\": 1}\n\nsecond line\nERROR: x\ncut";
  const std::vector<std::string> want = {"{\"a\": 1}", "", "second line", "ERROR: x"};
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    for (size_t cut2 = cut; cut2 <= body.size(); ++cut2) {
      StreamLines s;
      std::vector<std::string> got;
      for (auto [from, to] : {std::pair{size_t{0}, cut}, {cut, cut2}, {cut2, body.size()}})
        for (auto& l : s.feed(BytesView(body.data() + from, to - from))) got.push_back(l);
      ASSERT_EQ(got, want) << cut << " " << cut2;
    }
  }
}

TEST(StreamLines, LinesReadIntoItsBufferSurviveItsMoves) {
  // Lines of many lengths, some far longer than a piece, read in pieces
  // straight into the splitter's buffer as the stream reader does: well past
  // its first size, so that pending lines move to its front and it grows.
  std::vector<std::string> want;
  std::string body;
  for (size_t i = 0; body.size() < (1 << 20); ++i) {
    // The lengths follow a fixed rule, so a failure repeats: i = 0 gives an empty line, i = 1
    // gives 7919 % 700 = 219 bytes, and i = 50 gives 395950 % 150000 = 95950 bytes, which spans
    // many pieces of either size.
    want.push_back(std::string((i * 7919) % (i % 50 == 0 ? 150000 : 700), char('a' + i % 26)));
    body += want.back() + "\n";
  }
  for (size_t piece : {size_t{100}, size_t{4096}}) {
    StreamLines s;
    std::vector<std::string> got;
    for (size_t at = 0; at < body.size(); at += piece) {
      const size_t n = std::min(piece, body.size() - at);
      // Room is asked for the whole piece although the last copy may be shorter; commit() is told
      // the true count, so the unused rest of the room never becomes part of a line.
      std::memcpy(s.space(piece), body.data() + at, n);
      // The view points into the splitter's buffer and ends with the call, so each line is copied
      // out here.
      s.commit(n, [&](std::string_view line) { got.emplace_back(line); });
    }
    ASSERT_EQ(got, want) << piece;
  }
}

TEST(StreamLines, RefusesALineLongerThanTheLimit) {
  StreamLines s;
  std::string piece(1 << 20, 'x');
  // Four pieces of 1 MiB make 4194304 pending bytes, exactly kMaxStreamLine. The limit is tested
  // with "greater than", so this much may wait for its line end.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(s.feed(BytesView(piece)).empty());
  EXPECT_EQ(s.feed(BytesView("\n")).size(), 1u);  // exactly the limit
  for (int i = 0; i < 4; ++i) s.feed(BytesView(piece));
  // The one byte more makes 4194305 pending bytes without a line end. The refusal must come from
  // the check on the pending rest, as no finished line exists to be measured.
  EXPECT_THROW(s.feed(BytesView("y")), QuarnError);
}

TEST(ManifestEntry, PrintsWhatTheParsedLineHolds) {
  // Plain lines and lines only the full parser reads must print alike.
  struct Case {
    std::string line, out;
  };
  // The cap comes first, then a space and the path joined with "/". A null cap or path leaves its
  // place blank but keeps the space, a repeated key takes its last value, and a type that is null,
  // a number or another word prints nothing yet still counts as success. Quoting is decided for
  // cap and path separately: "it's" in one leaves the other bare.
  const std::vector<Case> cases = {
      {R"({"path": ["d", "f"], "cap": "URI:CHK:x", "type": "file"})", "URI:CHK:x d/f\n"},
      {R"({"path": [], "cap": "URI:DIR2:r", "type": "directory"})", "URI:DIR2:r \n"},
      {R"(  {"type":"file","cap":"c","path":["p"]}	)", "c p\n"},
      {R"({"type": "stats", "stats": {"count-files": 1}})", ""},
      {R"({"path": ["u"], "cap": null, "type": "unknown"})", ""},
      {R"({"path": ["u"], "cap": "c", "type": null})", ""},
      {R"({"type": 1, "cap": "c"})", ""},
      {R"({"path": ["n"], "cap": null, "type": "file"})", " n\n"},
      {R"({"path": null, "cap": "c", "type": "file"})", "c \n"},
      {R"({"path": ["<root>"], "cap": "c", "type": "file"})", "c \n"},
      {R"({"cap": "a", "path": ["x"], "type": "file", "cap": "b"})", "b x\n"},
      {R"({"path": ["it's", "b"], "cap": "c", "type": "file"})", "c \"it's/b\"\n"},
      {R"({"path": ["p"], "cap": "it's", "type": "file"})", "\"it's\" p\n"},
      {R"({"path": ["p"], "cap": "c", "verifycap": "it's", "type": "file"})", "c p\n"},
      {R"({"path": ["f\u00e9"], "cap": "c", "type": "file"})", "c f\xc3\xa9\n"},
      {R"({"path": ["a\"b$"], "cap": "c", "type": "file"})", "c a\"b$\n"},
      {R"({"path": ["\"q"], "cap": "c", "type": "file"})", "c '\"q'\n"},
      {R"({"path": ["t\tab"], "cap": "c", "type": "file"})", "c \"t\\x09ab\"\n"},
      {R"({"path": ["a", 2], "cap": 7, "type": "file"})", "7 a/2\n"},
  };
  for (const Case& c : cases) {
    std::string out, error;
    EXPECT_TRUE(manifest_entry(c.line, ManifestForm::paths, out, error)) << c.line << error;
    EXPECT_EQ(out, c.out) << c.line;
  }
}

TEST(ManifestEntry, TheFastReadingAgreesWithTheParser) {
  // A member the fast reading does not take ("n": 1) sends the same line to
  // the full parser: both must print the same, or both refuse the line.
  const std::vector<std::string> texts = {
      R"(f\u00e9)",    "f\xc3\xa9",       R"(\ud83d\ude00)", "\xf0\x9f\x98\x80", R"(a\/b\\c\"d')",
      R"(\b\f\n\r\t)", R"(\u0000z)",      R"(\u00)",         R"(\ud83d)",        R"(\ude00)",
      R"(\ud83dx)",    R"(\ud83d\u0041)", "\xc0\xaf",        "\xed\xa0\x80",     "\xf4\x90\x80\x80",
      "\xe2\x82",      R"(\q)",           "raw\ttab",        R"(\uD83D\uDE00)",  "plain"};
  for (const std::string& t : texts) {
    // The second spelling is the key "path" with its "a" written as an escape. A reader that
    // compared the raw bytes of keys would miss it and print no path, unlike the parser.
    for (const std::string& key : {std::string("path"), std::string(R"(p\u0061th)")}) {
      // The text goes into cap, verifycap and path alike, so a bad escape or bad UTF-8 is met in
      // fields the chosen form prints and in those it skips. The closing brace is left off so that
      // both endings below can be added to the same start.
      const std::string line = R"({"type": "file", "cap": ")" + t + R"(", "verifycap": ")" + t +
                               R"(", ")" + key + R"(": [")" + t + R"(", "x"])";
      for (ManifestForm form : {ManifestForm::paths, ManifestForm::verify_cap}) {
        std::string fast, fast_error, full, full_error;
        const bool fast_ok = manifest_entry(line + "}", form, fast, fast_error);
        const bool full_ok = manifest_entry(line + R"(, "n": 1})", form, full, full_error);
        EXPECT_EQ(fast_ok, full_ok) << line;
        EXPECT_EQ(fast, full) << line;
        // The two error texts may differ in wording or position, so the test asks just that both
        // are present or both absent.
        EXPECT_EQ(fast_error.empty(), full_error.empty()) << line;
      }
    }
  }
}

TEST(ManifestEntry, PlainLinesOfEveryShapeAgreeWithTheParser) {
  // Lines of printable ASCII are read by their quote marks; a leading
  // member the fast reading does not take ("n": 1) sends the same members
  // to the full parser.
  const std::vector<std::string> members = {
      R"("type": "file", "cap": "c", "path": ["a", "b"])",
      R"( "type" :  "file" ,"cap":"c" , "path" : [ "a" , "b" ] )",
      R"("type": "directory", "cap": "URI:DIR2:r", "path": [])",
      R"("type": "file", "cap": null, "path": null)",
      R"("type": "file", "path": ["a"], "cap": "x", "other": ["q", "r"], "more": null)",
      R"("type": "file", "cap": "c", "verifycap": ["v"], "path": ["p"])",
      R"("type": "file", "cap": "c", "path": "p")",
      R"("type": "file", "cap": "c", "path": ["<root>"])",
      R"("type": "file", "cap": "c", "path": ["<root>", "x"])",
      R"("path": ["a"], "type": "file", "path": ["b"], "cap": "c")",
      R"("type": "file", "cap": "it's", "path": ["a'b", "c"])",
      R"("type": "file", "cap": "c", "path": ["a'b"], "verifycap": "v")",
      R"("type": "file", "cap": "", "path": [""], "storage-index": "", "repaircap": "r")",
      R"("type": "File", "cap": "c", "path": ["p"])",
      R"("type": "file", "cap": "c", "path": ["a"], "verifycap": "q"")",
  };
  for (const std::string& m : members) {
    for (ManifestForm form : {ManifestForm::paths, ManifestForm::storage_index,
                              ManifestForm::verify_cap, ManifestForm::repair_cap}) {
      std::string fast, fast_error, full, full_error;
      const bool fast_ok = manifest_entry("{" + m + "}", form, fast, fast_error);
      const bool full_ok = manifest_entry(R"({"n": 1, )" + m + "}", form, full, full_error);
      EXPECT_EQ(fast_ok, full_ok) << m;
      EXPECT_EQ(fast, full) << m;
      EXPECT_EQ(fast_error.empty(), full_error.empty()) << m;
    }
  }
}

TEST(LineSurvey, EveryWidthFindsWhatAReadingByteByByteFinds) {
  // Lines around the 64-byte blocks, with quote marks, odd bytes and "'"
  // at their edges; one survey of each width reads them all, long and short
  // in turn.
  std::vector<std::string> lines;
  // The closing 3 after 200 matters: the surveys are reused, and marks left over from a longer
  // line would show up as false finds in a shorter one.
  for (size_t size : {0, 1, 15, 16, 63, 64, 65, 127, 128, 130, 200, 3}) {
    const std::string plain(size, 'a');
    lines.push_back(plain);
    // For size 0, size - 1 wraps to the largest size_t; the check below skips it, as it skips 63
    // and 64 for lines too short to have them.
    for (size_t at : {size_t{0}, size - 1, size_t{63}, size_t{64}}) {
      if (at >= size) continue;
      for (char c : {'"', '\'', '\\', '\x1f', '\x7f', '\x80', '\xff', ' ', '~'}) {
        std::string line = plain;
        line[at] = c;
        lines.push_back(line);
      }
    }
  }
  // With 130 quote marks two mark words are full and the third holds two, so the search has to
  // step across words without losing or repeating a position.
  lines.push_back(std::string(130, '"'));
  LineSurvey widest, narrowest;
  for (const std::string& line : lines) {
    bool plain = true, apostrophe = false;
    std::vector<size_t> quotes;
    for (size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      plain = plain && c >= ' ' && c <= '~' && c != '\\';
      apostrophe = apostrophe || c == '\'';
      if (c == '"') quotes.push_back(i);
    }
    for (auto [survey, width] : {std::pair{&widest, LineSurvey::Width::widest},
                                 std::pair{&narrowest, LineSurvey::Width::narrowest}}) {
      survey->take(line, width);
      std::vector<size_t> found;
      // After a quote mark in the last byte the search starts at line.size() itself. It still
      // ends, because a mark is kept past the line's words, and a result of at least the size
      // stops the loop.
      for (size_t at = survey->quote_from(0); at < line.size(); at = survey->quote_from(at + 1))
        found.push_back(at);
      EXPECT_EQ(survey->plain(), plain) << line.size();
      EXPECT_EQ(survey->apostrophe(), apostrophe) << line.size();
      EXPECT_EQ(found, quotes) << line.size();
      EXPECT_GE(survey->quote_from(line.size()), line.size());
    }
  }
}

TEST(ManifestEntry, TheOtherFormsPrintOneFieldAsItIs) {
  const std::string line =
      R"({"type": "file", "cap": "c", "storage-index": "", "verifycap": "", "repaircap": null})";
  const std::string si = R"({"type": "file", "storage-index": "it's", "repaircap": 5})";
  struct Case {
    // A reference, so the strings named in the cases must outlive the loop; both are locals of the
    // test.
    const std::string& line;
    ManifestForm form;
    std::string out;
  };
  // Unlike the paths form, these forms put no quotes around "it's". A null repaircap prints
  // nothing, not even a line end, whereas the number 5 is printed as its digits.
  for (const Case& c :
       {Case{line, ManifestForm::storage_index, ""}, Case{line, ManifestForm::verify_cap, "\n"},
        Case{line, ManifestForm::repair_cap, ""}, Case{si, ManifestForm::storage_index, "it's\n"},
        Case{si, ManifestForm::repair_cap, "5\n"}}) {
    std::string out, error;
    EXPECT_TRUE(manifest_entry(c.line, c.form, out, error));
    EXPECT_EQ(out, c.out) << c.line;
  }
}

TEST(ManifestEntry, ALineThatIsNotJsonGivesTheParserError) {
  // Several lines go wrong only after members that could already have been printed, such as the
  // one with a second closing brace. Output therefore may not be appended before the whole line
  // has been accepted, which the "kept" text checks.
  for (std::string line :
       {"not json", "", R"({"type": "file", "cap": "c"} x)", R"({"type": "file", "cap": "c",})",
        R"({"type": "file", "cap": nul})", "{\"type\": \"file\", \"cap\": \"\xff\"}",
        R"({"type": "file")", R"({"type" "file"})", R"({"type": "file" "cap": "c"})",
        R"({"type": "file", "cap": "c})", R"({"path": ["a" "b"]})", R"({"path": ["a",]})",
        R"({"path": ["a")", R"({,})", R"({"a": x})", R"({"type": "file"}})"}) {
    std::string out = "kept", error;
    EXPECT_FALSE(manifest_entry(line, ManifestForm::paths, out, error)) << line;
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(error.empty()) << line;
  }
}

TEST(WaitForOperation, PollsOnTheScheduleFromTheStart) {
  double now = 0.25;  // the start request took a quarter second
  std::vector<double> polls;
  PollClock clock{[&] { return now; }, [&](double s) { now += s; }};
  // Eight polls answer none and the ninth gives the result, enough to reach the part of the
  // schedule that repeats every 120 seconds.
  int remaining = 9;
  Json result = wait_for_operation(
      [&]() -> std::optional<Json> {
        polls.push_back(now);
        if (--remaining > 0) return std::nullopt;
        return Json{{"finished", true}};
      },
      clock);
  // Poll times count from the start request, not from the previous poll: the first sleep is 0.75
  // seconds, from 0.25 to 1. The values are exact in binary, so comparing doubles for equality
  // holds.
  EXPECT_EQ(polls, (std::vector<double>{1, 5, 10, 30, 60, 90, 120, 240, 360}));
  EXPECT_EQ(result["finished"], true);
}

TEST(WaitForOperation, APollThatRanLateIsFollowedWithoutSleeping) {
  double now = 0;
  std::vector<double> sleeps;
  PollClock clock{[&] { return now; },
                  [&](double s) {
                    sleeps.push_back(s);
                    now += s;
                  }};
  int n = 0;
  wait_for_operation(
      [&]() -> std::optional<Json> {
        if (++n == 1) now = 7;  // the first poll took six seconds
        if (n < 3) return std::nullopt;
        return Json::object();
      },
      clock);
  // The first sleep leads to second 1, and that poll ends at 7. The poll due at 5 is already late
  // and runs at once, then 10 - 7 = 3 seconds remain until the third.
  EXPECT_EQ(sleeps, (std::vector<double>{1, 3}));
}

TEST(FormatDeepStats, KeysInOrderWithUnitsAndAHistogramGap) {
  Json stats = Json::parse(R"({
    "size-immutable-files": 123456, "count-files": 3, "count-directories": 1500,
    "largest-directory": 999, "api-only": 7,
    "size-files-histogram": [[1, 3, 2], [11, 31, 1], [32, 100, 12]]})");
  // Counts come before sizes whatever the input order, and the unlisted key "api-only" is left
  // out. Sizes in bytes get both units: 123456 / 1000 is 123.46 kB and 123456 / 1024 is 120.56
  // kiB. The dots mark the gap between buckets ending at 3 and starting at 11; 31 and 32 adjoin,
  // so none stand there.
  EXPECT_EQ(format_deep_stats(stats),
            "Counts and Total Sizes:\n"
            "           count-files: 3\n"
            "     count-directories: 1500\n"
            "  size-immutable-files: 123456    (123.46 kB, 120.56 kiB)\n"
            "     largest-directory: 999\n"
            "Size Histogram:\n"
            "  1-3   : 2     (3 B, 3 B)\n"
            "  ...\n"
            " 11-31  : 1     (31 B, 31 B)\n"
            " 32-100 : 12    (100 B, 100 B)\n");
  EXPECT_EQ(format_deep_stats(Json::object()), "Counts and Total Sizes:\n");
}

}  // namespace
}  // namespace orvanta::scripts
