/*
 * Pins down the JSON text form and its parser from several sides. Fixed strings cover dumps(),
 * bytes_to_unicode() and decode_utf8(), and the writing tests then use dumps() itself as the
 * yardstick for JsonWriter and same_text(). Two outside references back this up: nlohmann's own
 * parser for loads(), and a Python interpreter, when one is installed, for dumps(). The helpers
 * same_value() and write_through() walk a value recursively, one to compare strictly and one to
 * replay it as writer calls. The tests share no mutable state, so they can run in any order.
 */
#include "platform/structlog/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace platform::structlog {
namespace {

using namespace platform::literals;

// One row of the table in TextForm: `name` labels a failure, and `expected` is the whole text that
// dumps() must give with default options.
struct DumpCase {
  const char* name;
  Json value;
  std::string expected;
};

TEST(JsonDumps, TextForm) {
  const DumpCase cases[] = {
      {"separators and literals", Json::parse(R"({"b": [1, 2.5, null, true, false], "a": -3})"),
       R"({"b": [1, 2.5, null, true, false], "a": -3})"},
      {"key order as built, nested",
       Json{{"z", Json{{"y", 1}, {"a", 2}}}, {"m", Json::array()}, {"a", Json::object()}},
       R"({"z": {"y": 1, "a": 2}, "m": [], "a": {}})"},
      {"non-ASCII, above the BMP, DEL", Json("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f"),
       R"("\u00e9\u20ac\ud83d\ude00\u007f")"},
      {"control characters and quotes", Json(std::string("\x01\n\r\t\b\f\"\\/\x1f", 10)),
       R"("\u0001\n\r\t\b\f\"\\/\u001f")"},
      {"NUL inside text", Json(std::string("a\0b", 3)), R"("a\u0000b")"},
      {"unsigned above int64", Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {"bytes as text", Json{{"k", "v\xc3\xa9"_b}}, R"({"k": "v\u00e9"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumps(c.value), c.expected) << c.name;
}

// Text is checked eight bytes at a time: a character that needs escaping
// is found at any offset of a word and in the tail after the last word, by
// dumps() and by the writer's short-string path alike.
TEST(JsonDumps, EscapesAtEveryOffsetOfAWord) {
  // The last two pairs are the ends of the printable ASCII range, space and tilde, which must come
  // through unchanged. Their neighbours 0x1f and 0x7f must be escaped, so an off-by-one in either
  // bound shows up here.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},      {"\\", "\\\\"},          {"\x01", "\\u0001"}, {"\x1f", "\\u001f"},
      {"\x7f", "\\u007f"}, {"\xc3\xa9", "\\u00e9"}, {" ", " "},          {"~", "~"}};
  for (const auto& [raw, escaped] : specials) {
    // With a one-byte special the text is 19 bytes long: offsets 0 to 15 fall in two full
    // eight-byte words, and 16 to 18 in the tail. The two-byte character also straddles the word
    // boundary when it starts at offset 7 or 15.
    for (size_t at = 0; at < 19; ++at) {
      const std::string text = std::string(at, 'a') + raw + std::string(18 - at, 'b');
      const std::string expected =
          "\"" + std::string(at, 'a') + escaped + std::string(18 - at, 'b') + "\"";
      SCOPED_TRACE(escaped + " at " + std::to_string(at));
      EXPECT_EQ(dumps(Json(text)), expected);
      JsonWriter w;
      // The same text serves as key and as value, so both paths of the writer have to escape it
      // exactly as dumps() does.
      w.begin_object().key(text).value(text).end_object();
      EXPECT_EQ(w.text(), "{" + expected + ": " + expected + "}");
    }
  }
}

TEST(JsonDumps, Floats) {
  // The pairs sit on either side of the switch to exponent form: 1e15 is written out in full but
  // 1e16 is not, and 0.0001 stays positional while 1e-05 does not. Whole numbers keep ".0", so
  // that they read back as reals, and negative zero keeps its sign.
  const std::pair<double, const char*> cases[] = {
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5e300, "1.5e+300"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {100.0, "100.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(dumps(Json(v)), text) << text;
}

TEST(JsonDumps, IndentSortKeysAndSeparators) {
  // Two of the members hold empty containers, which stay "{}" and "[]" on one line even when
  // indenting; only a container with items is broken over lines.
  Json v = Json{{"b", Json{1, Json::object()}}, {"a", Json::array()}, {"c", Json{{"d", 1}}}};
  DumpOptions one;
  one.indent = 1;
  EXPECT_EQ(dumps(v, one),
            "{\n \"b\": [\n  1,\n  {}\n ],\n \"a\": [],\n \"c\": {\n  \"d\": 1\n }\n}");
  DumpOptions zero;
  // An indent of 0 is not the same as none: lines still break, just without leading blanks. Code
  // that tests the number rather than whether the optional is set would give one line here.
  zero.indent = 0;
  EXPECT_EQ(dumps(Json{{"a", Json{1, 2}}}, zero), "{\n\"a\": [\n1,\n2\n]\n}");

  DumpOptions compact;
  // Sorting must reach nested objects too: the inner "d", "c" come out as "c", "d", just as the
  // outer keys are swapped.
  compact.sort_keys = true;
  compact.separators = {{",", ":"}};
  EXPECT_EQ(dumps(Json{{"b", 1}, {"a", Json{{"d", 2}, {"c", 3}}}}, compact),
            R"({"a":{"c":3,"d":2},"b":1})");

  DumpOptions raw;
  // Turning ensure_ascii off lets the accented letter through as raw UTF-8, but the control
  // character is still escaped, since JSON does not allow it bare inside a string.
  raw.ensure_ascii = false;
  EXPECT_EQ(dumps(Json("\xc3\xa9\x01"), raw), "\"\xc3\xa9\\u0001\"");
}

TEST(JsonDumps, BytesStrictAndLenient) {
  Json v = Json{{"key", "\xff"_b}};
  EXPECT_THROW(dumps(v), ValueError);
  // Two steps produce the doubled backslash: the bad byte first becomes the four characters \xff,
  // and then the backslash among them is escaped as in any JSON string.
  EXPECT_EQ(dumps(v, kLenient), R"({"key": "\\xff"})");
  // Text that is not valid UTF-8 (keys included) is treated the same way.
  Json t = Json{{std::string("k\xfe"), "ok"}};
  EXPECT_THROW(dumps(t), ValueError);
  EXPECT_EQ(dumps(t, kLenient), R"({"k\\xfe": "ok"})");
}

TEST(JsonBytesToUnicode, ConvertsKeysAndValuesRecursively) {
  Json v = Json{{"a", Json{"x\xffy"_b, Json{{"k", "\xc3\xa9"_b}}}}, {"n", 3}};
  Json r = bytes_to_unicode(true, v);
  // The parsed literal holds a backslash followed by "xff", so the byte 0xff has become visible
  // text. The valid pair c3 a9 is decoded to its character instead, and the integer passes through
  // untouched.
  EXPECT_EQ(r, Json::parse(R"({"a": ["x\\xffy", {"k": "\u00e9"}], "n": 3})"));
  // Checks the type directly, because a byte string left as binary could look the same once
  // written out.
  EXPECT_TRUE(r["a"][0].is_string());
  EXPECT_THROW(bytes_to_unicode(false, v), ValueError);
  EXPECT_EQ(bytes_to_unicode(false, Json{{"k", "v"_b}}), Json::parse(R"({"k": "v"})"));
}

// The first literal is split before "A" because a hex escape takes as many hex digits as follow
// it, and "A" is one.
TEST(JsonDecodeUtf8, ErrorHandlersGroupIllFormedSequences) {
  // Truncated sequence, stray byte, an encoded surrogate, truncated 4-byte.
  std::string bad =
      "\xe2\x82"
      "A\xff\xed\xa0\x80\xf0\x9f\x98";
  EXPECT_EQ(decode_utf8(bad, Utf8Errors::backslashreplace),
            R"(\xe2\x82A\xff\xed\xa0\x80\xf0\x9f\x98)");
  const std::string fffd = "\xef\xbf\xbd";
  // Grouping decides the count. The cut-off e2 82 gives one U+FFFD; after "A", ff gives one; ed a0
  // 80 gives three, as a0 cannot follow ed and so each byte fails alone; and the truncated f0 9f
  // 98 gives one. That makes five after the letter, whereas backslashreplace above writes every
  // byte separately.
  EXPECT_EQ(decode_utf8(bad, Utf8Errors::replace), fffd + "A" + fffd + fffd + fffd + fffd + fffd);
  // Caught by hand rather than with EXPECT_THROW so that the wording can be compared: the message
  // names the byte and its position counted from zero, here 2, after "ab". FAIL() covers the case
  // where nothing is thrown.
  try {
    decode_utf8(std::string_view("ab\xc0\x80"), Utf8Errors::strict);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "'utf-8' codec can't decode byte 0xc0 in position 2: invalid start byte");
  }
  // f4 8f bf bf encodes U+10FFFF, the last code point, and must be accepted. The next sequence, f4
  // 90 80 80, would be 0x110000, so each of its four bytes is reported as bad.
  EXPECT_EQ(decode_utf8(std::string_view("\xf4\x8f\xbf\xbf"), Utf8Errors::strict),
            "\xf4\x8f\xbf\xbf");
  EXPECT_EQ(decode_utf8(std::string_view("\xf4\x90\x80\x80"), Utf8Errors::backslashreplace),
            R"(\xf4\x90\x80\x80)");
}

TEST(JsonLoads, ParsesAndRefuses) {
  Json v = loads(R"({"b": 1, "a": [1.5, "\u00e9"], "b": 2})");
  // The repeated "b" keeps its first place in the order but takes the later value, 2.
  EXPECT_EQ(dumps(v), R"({"b": 2, "a": [1.5, "\u00e9"]})");
  EXPECT_EQ(loads("\"x\""_b), Json("x"));
  std::istringstream in("[1, 2]");
  EXPECT_EQ(load(in), Json({1, 2}));
  for (const char* bad : {"", "{", "[1,]", "{'a': 1}", "nul", "1 2"})
    EXPECT_THROW(loads(bad), JSONDecodeError) << bad;
  // The limit is inclusive: 1001 levels are refused although the brackets balance, and exactly
  // 1000 are accepted.
  EXPECT_THROW(loads(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')),
               JSONDecodeError);
  EXPECT_NO_THROW(loads(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')));
  // Brackets inside strings do not count as nesting.
  EXPECT_NO_THROW(loads("\"" + std::string(5000, '[') + "\""));
}

TEST(JsonLoads, IntegersStayExactOrAreRefused) {
  EXPECT_EQ(loads("18446744073709551615").get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(loads("-9223372036854775808").get<int64_t>(), INT64_MIN);
  EXPECT_TRUE(loads("[1e30]")[0].is_number_float());
  EXPECT_TRUE(loads("18446744073709551616.0").is_number_float());
  // An integer one past either end of the 64-bit range is refused rather than rounded to a real.
  // The same digits with ".0" or an exponent, as above, are a real by their form and are accepted.
  for (const char* big :
       {"18446744073709551616", "[-9223372036854775809]", R"({"n": 100000000000000000000000})"}) {
    EXPECT_THROW(loads(big), JSONDecodeError) << big;
  }
}

// Floats at the edges of the double range read to the nearest double (ties
// to even), bit for bit; what overflows it is refused, what underflows it
// reads as zero with its sign.
TEST(JsonLoads, FloatsAtTheEdgesOfTheRange) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kMinNormal = std::numeric_limits<double>::min();
  constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();
  const std::pair<const char*, double> cases[] = {
      {"9007199254740993.0", 9007199254740992.0},  // 2^53 + 1: the tie goes to even
      {"9007199254740995.0", 9007199254740996.0},
      {"18446744073709551615.0", 18446744073709551616.0},
      {"1.7976931348623157e308", kMax},
      {"1.7976931348623158e308", kMax},  // below the midpoint to 2^1024
      {"-1.7976931348623157e+308", -kMax},
      {"2.2250738585072014e-308", kMinNormal},
      {"2.2250738585072009e-308", kMinNormal - kMinSubnormal},  // largest subnormal
      {"5e-324", kMinSubnormal},
      {"4.9406564584124654E-324", kMinSubnormal},
      {"3e-324", kMinSubnormal},  // above half the smallest subnormal
      {"2e-324", 0.0},            // below it
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"-0.0", -0.0},
      {"0e0", 0.0},
      {"1E5", 100000.0},
      {"1e+5", 100000.0},
      {"0.1", 0.1},
      {"0.30000000000000004", 0.30000000000000004},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},  // 0.1 exactly
      {"9007199254740993.00000000000000000001", 9007199254740994.0},       // past the tie
  };
  for (auto [text, expected] : cases) {
    Json v = loads(text);
    ASSERT_TRUE(v.is_number_float()) << text;
    // Compared as bits because == treats 0.0 and -0.0 as equal, which would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(v.get<double>()), std::bit_cast<uint64_t>(expected))
        << text << " read as " << v.get<double>();
  }
  // Integers at the same edges stay integers, exact past 2^53.
  EXPECT_EQ(loads("9007199254740993").get<uint64_t>(), 9007199254740993u);
  // Without a fraction or exponent "-0" is an integer, so its sign is not kept, unlike "-0.0" in
  // the table.
  EXPECT_TRUE(loads("-0").is_number_integer());
  // The first four are well-formed numbers that overflow: 1.7976931348623159e308 lies past the
  // midpoint above the largest double, where the ...158e308 in the table lies below it. The others
  // break the number grammar.
  for (const char* bad : {"1e309", "-1e309", "1.7976931348623159e308", "[1e99999]", "1.", ".5",
                          "01", "1e", "1e+", "+1", "-", "0x10", "1.0e3.0"}) {
    EXPECT_THROW(loads(bad), JSONDecodeError) << bad;
  }
}

// Whether two values are the same type for type (an unsigned and a signed
// integer of one value differ), reals bit for bit, members in one order.
bool same_value(const Json& a, const Json& b) {
  // The type has to be compared first, because nlohmann's == converts between number types and
  // would call 1 and 1.0 equal.
  if (a.type() != b.type()) return false;
  if (a.is_number_float())
    return std::bit_cast<uint64_t>(a.get<double>()) == std::bit_cast<uint64_t>(b.get<double>());
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // Walks both objects in step, so a difference in key order counts as a difference. The size
    // check must come before the loop, which tests only the first iterator against its end.
    const auto& x = a.get_ref<const Json::object_t&>();
    const auto& y = b.get_ref<const Json::object_t&>();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
      if (i->first != j->first || !same_value(i->second, j->second)) return false;
    return true;
  }
  // Strings, booleans, nulls, integers and byte strings are left, already known to be of one type,
  // so the library's comparison is exact.
  return a == b;
}

// loads() reads the common forms itself and hands the rest to the library's
// parser: for text on either side of that line it gives what the library
// parser gives, or refuses what it refuses.
TEST(JsonLoads, ReadsWhatTheLibraryParserReads) {
  // Builds `depth` openings around a single 1: nested(2, "[", "]") gives "[[1]]".
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  const std::string cases[] = {
      R"({"quarn": {"linkcrtime": 1797505200.123456, "linkmotime": 1797505200.123456}})",
      R"({"ctime": 1.5, "mtime": 2, "quarn": {"linkcrtime": 3e9}, "no-write": true})",
      " \t\r\n{ \"a\" :[ 1 ,{ } ,[ ] ,null ,false ] } \n",
      // A repeated key keeps its first place and takes its last value.
      R"({"a": 1, "b": {"x": [1]}, "a": {"c": 2}, "b": 3})",
      R"(["\"\\\/\b\f\n\r\t", "\u0000\u00e9\u20AC\ud83d\ude00", "\uD83D\uDE00x"])",
      "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\", \"caf\xc3\xa9\"]",
      R"([0, -0, 123456789012345678, -123456789012345678, 1234567890123456789])",
      R"([18446744073709551615, -9223372036854775808, 12345678901234567890])",
      R"([0.0, -0.0, 0.1, 1e22, 1e23, 1E-22, 1.5e-23, 9007199254740993.0, 123456789012345678e-5])",
      R"([5e-324, 1e-400, 2.2250738585072014e-308, 1.7976931348623157e308, 1e0000000000000005])",
      "\"plain\"",
      "true",
      "null",
      "-12.5e+3",
      "\xef\xbb\xbf{\"bom\": 1}",
      nested(64, "[", "]"),
      nested(65, "[", "]"),
      nested(200, "{\"k\": ", "}"),
      // Refused, each after some way in.
      R"({"a": 1, "b": [1, 2})",
      R"(["\ud800"])",
      R"(["\ud800\u0041"])",
      R"(["\udc00"])",
      "[\"\x01\"]",
      "[\"\xc3\"]",
      "[\"\xed\xa0\x80\"]",
      R"({"a": 01})",
      R"([1.])",
      R"([1e])",
      R"([-])",
      R"({"a" 1})",
      R"({"a": 1,})",
      "[1] x",
      R"(["\u12G4"])",
      "[1e400]",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // The table does not say which texts are valid; the library parser decides. An empty
    // `expected` means it threw, whether for bad syntax or for a number out of range such as
    // 1e400, and loads() must then refuse as well, with its own error type.
    std::optional<Json> expected;
    try {
      expected = Json::parse(text);
    } catch (const Json::exception&) {
    }
    if (expected) {
      EXPECT_TRUE(same_value(loads(text), *expected)) << dumps(loads(text));
    } else {
      EXPECT_THROW(loads(text), JSONDecodeError);
    }
  }
}

TEST(JsonDumps, RefusesNestingBeyondTheLimit) {
  Json v = Json::array();
  // Built in memory, so the depth check in loads() never sees it and dumps() has to enforce the
  // limit itself. The starting array plus 1005 wrappings make 1006 levels.
  for (int i = 0; i < kMaxDepth + 5; ++i) v = Json::array({std::move(v)});
  EXPECT_THROW(dumps(v), ValueError);
}

// The reference interpreter's encoder, reading back our text, must print the
// same text for random floats and random characters.
TEST(JsonDumps, MatchesReferenceEncoder) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  // The fixed seed gives the same document on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  Json doc = Json::array();
  for (int i = 0; i < 300; ++i) {
    // Random bit patterns spread over the whole exponent range, so most of these reals are huge or
    // tiny. The ldexp() values below, integers under 100000 scaled by 2^-40 to 2^39, add ones of
    // ordinary size.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isnan(d)) continue;
    doc.push_back(d);
    doc.push_back(
        std::ldexp(static_cast<double>(rng() % 100000), static_cast<int>(rng() % 80) - 40));
  }
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    uint32_t cp = static_cast<uint32_t>(rng() % 0x110000);
    // Surrogates are not characters and have no valid UTF-8 form; dumps(), strict by default,
    // would throw on them.
    if (cp >= 0xD800 && cp < 0xE000) continue;
    text += 'a';
    std::string one;
    // Encodes the code point by hand, so that the test does not lean on the code it checks. For
    // 0x20AC the three-byte branch gives e0|2, 80|02 and 80|2c, that is e2 82 ac.
    if (cp < 0x80) {
      one += static_cast<char>(cp);
    } else if (cp < 0x800) {
      one += static_cast<char>(0xC0 | (cp >> 6));
      one += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      one += static_cast<char>(0xE0 | (cp >> 12));
      one += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      one += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      one += static_cast<char>(0xF0 | (cp >> 18));
      one += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      one += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      one += static_cast<char>(0x80 | (cp & 0x3F));
    }
    text += one;
  }
  // The nested keys are out of alphabetical order on purpose: the plain text must keep "z" first,
  // and the sorted one must put "a" first.
  doc.push_back(Json{{"text", text}, {"nested", Json{{"z", 1}, {"a", Json::array({1, 2})}}}});

  testing::TempDir dir;
  std::string plain = dumps(doc);
  DumpOptions indented;
  indented.indent = 2;
  indented.sort_keys = true;
  std::string pretty = dumps(doc, indented);
  testing::write_file(dir / "plain.json", plain);
  testing::write_file(dir / "pretty.json", pretty);
  // Python parses each file and writes it again with matching settings, so equal bytes show both
  // that our text is readable and that it has the same form. The script sits in single quotes for
  // the shell, hence the double quotes inside it.
  std::string cmd =
      "/usr/bin/python3 -c 'import json,sys\n"
      "d=json.load(open(sys.argv[1]))\n"
      "open(sys.argv[3],\"w\").write(json.dumps(d))\n"
      "open(sys.argv[4],\"w\").write(json.dumps(json.load(open(sys.argv[2])), indent=2, "
      "sort_keys=True))' " +
      (dir / "plain.json").string() + " " + (dir / "pretty.json").string() + " " +
      (dir / "plain.out").string() + " " + (dir / "pretty.out").string();
  // Must hold before going on, as the output files exist only if the script ran to its end.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(testing::read_file(dir / "plain.out"), plain);
  EXPECT_EQ(testing::read_file(dir / "pretty.out"), pretty);
}

// Writes `v` through the writer's element calls, leaves by their typed
// calls and, below `whole_below`, subtrees handed over whole; on every
// other level the keys are made ready first and a whole subtree goes in as
// the text made for it.
void write_through(JsonWriter& w, const Json& v, int depth, int whole_below) {
  // A `whole_below` of 0 hands over the complete document in one call, while a value beyond the
  // deepest level sends every container and leaf through its own call. Key and separator state
  // must carry over correctly between the two styles.
  if (depth >= whole_below) {
    if (depth % 2) {
      // Filled beforehand to show that text_here() replaces what the string held; appending would
      // leave "stale" in the output. The text must be written at the depth where it was made,
      // since its line breaks include that depth's indentation.
      std::string text = "stale";
      w.text_here(v, text);
      w.value_text(text);
    } else {
      w.value(v);
    }
    return;
  }
  switch (v.type()) {
    case Json::value_t::object:
      w.begin_object();
      for (const auto& [key, item] : v.items()) {
        if (depth % 2)
          w.key(w.make_key(key));
        else
          w.key(key);
        write_through(w, item, depth + 1, whole_below);
      }
      w.end_object();
      return;
    case Json::value_t::array:
      w.begin_array();
      for (const auto& item : v) write_through(w, item, depth + 1, whole_below);
      w.end_array();
      return;
    case Json::value_t::string:
      w.value(v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      w.value(BytesView(v.get_binary().data(), v.get_binary().size()));
      return;
    case Json::value_t::boolean:
      w.value(v.get<bool>());
      return;
    // Signed and unsigned integers go to separate overloads: UINT64_MAX does not fit an int64_t
    // and would come out as a negative number.
    case Json::value_t::number_integer:
      w.value(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      w.value(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      w.value(v.get<double>());
      return;
    default:
      w.value(nullptr);
  }
}

TEST(JsonWriter, WritesWhatDumpsWrites) {
  Json binary = "raw\xff\x01"_b;
  const Json docs[] = {
      Json::parse(R"({"a": [], "b": {}, "c": [[], [{}], {"d": [1, -2, 3.5, null, true]}]})"),
      Json::parse(R"([1, "two", {"three": [4, {"five": "\u00e9\ud83d\ude00\n\"\\"}]}])"),
      Json::array(),
      Json::object(),
      Json{{"bytes", binary}, {"big", UINT64_MAX}, {"neg", INT64_MIN}, {"f", 1e-7}},
      Json{{"z", 1}, {"a", Json{{"y", Json::array({Json::object(), Json::array()})}}}},
      // Text longer than the writer writes in one piece.
      Json{{std::string(300, 'k'), std::string(300, 'v')}, {"short", "text"}},
  };
  // Nested deeper than the writer's prepared line break reaches.
  Json deep = "leaf";
  // Eighty objects around the leaf: at two blanks per level the innermost key is indented by 160.
  for (int i = 0; i < 80; ++i) deep = Json{{"level", deep}};
  DumpOptions plain;
  // The other forms are copied from this one, so they are lenient too. They have to be, because
  // one document holds the byte 0xff, which strict mode refuses.
  plain.lenient = true;
  DumpOptions one = plain;
  one.indent = 1;
  DumpOptions two = plain;
  two.indent = 2;
  DumpOptions zero = plain;
  zero.indent = 0;
  DumpOptions compact = plain;
  compact.separators = std::make_pair(",", ":");
  const std::pair<const char*, DumpOptions> forms[] = {{"one line", plain},
                                                       {"indent 1", one},
                                                       {"indent 2", two},
                                                       {"indent 0", zero},
                                                       {"compact", compact}};
  std::vector<Json> all(std::begin(docs), std::end(docs));
  all.push_back(deep);
  for (const auto& [form, options] : forms) {
    for (const Json& doc : all) {
      // 0 writes the document whole; 1 and 2 switch to whole subtrees at an odd and an even depth,
      // so that both text_here() and value() take over mid-document; 100 is deeper than any
      // document here, so only element calls are used.
      for (int whole_below : {0, 1, 2, 100}) {
        SCOPED_TRACE(std::string(form) + " " + dumps(doc, plain) + " whole below " +
                     std::to_string(whole_below));
        JsonWriter w(options);
        write_through(w, doc, 0, whole_below);
        EXPECT_EQ(w.text(), dumps(doc, options));
      }
    }
  }
}

// The text of the last real written is kept for the next: each real, repeated
// or not, still gets its own text.
TEST(JsonWriter, RepeatedRealsKeepTheirOwnText) {
  // The order matters, since each entry follows one it could be confused with: 0.0 and -0.0 are
  // equal under == but differ in text, and NaN is not even equal to itself. The 1.5 after it must
  // not pick up "NaN".
  const double reals[] = {1797505200.123456,
                          1797505200.123456,
                          0.0,
                          -0.0,
                          -0.0,
                          0.0,
                          1e16,
                          1e16,
                          1.5,
                          std::numeric_limits<double>::quiet_NaN(),
                          1.5};
  std::string expected = "[";
  Json doc = Json::array();
  for (double r : reals) {
    // `doc` is still empty at the first real, which is how the leading separator is left out. Each
    // text comes from its own float_repr() call, not from the writing code under test.
    expected += (doc.empty() ? "" : ", ") + float_repr(r);
    doc.push_back(r);
  }
  expected += "]";
  EXPECT_EQ(dumps(doc), expected);
  // By value() of a real and of a value holding one, in turn.
  JsonWriter w;
  w.begin_array();
  for (size_t i = 0; i < std::size(reals); ++i) {
    // One writer takes both kinds of call in turn, so a text kept by one path is met by the other.
    if (i % 2) {
      w.value(reals[i]);
    } else {
      w.value(Json(reals[i]));
    }
  }
  w.end_array();
  EXPECT_EQ(w.text(), expected);
}

TEST(Json, SameTextOnlyForValuesWrittenAlike) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // `same` may be false for values that print alike: signed 1 and unsigned 1 both give "1", but
  // their types differ. NaN matches NaN because reals are compared by their bits.
  const struct {
    Json a, b;
    bool same;
  } cases[] = {
      {Json::parse(R"({"quarn": {"linkcrtime": 1.5, "linkmotime": 1.5}, "tags": [1, "x"]})"),
       Json::parse(R"({"quarn": {"linkcrtime": 1.5, "linkmotime": 1.5}, "tags": [1, "x"]})"), true},
      {Json{{"t", nan}}, Json{{"t", nan}}, true},
      {Json(0.0), Json(-0.0), false},
      {Json(1), Json(1.0), false},
      {Json(1), Json(1u), false},
      {Json::parse(R"({"a": 1, "b": 2})"), Json::parse(R"({"b": 2, "a": 1})"), false},
      {Json::parse(R"({"a": {"b": [1, 2]}})"), Json::parse(R"({"a": {"b": [1, 3]}})"), false},
      {Json::parse(R"([1, 2])"), Json::parse(R"([1, 2, 3])"), false},
      {json_bytes(BytesView("ab", 2)), json_bytes(BytesView("ab", 2)), true},
      {json_bytes(BytesView("ab", 2)), Json("ab"), false},
      {Json::object(), Json::array(), false},
      {Json(nullptr), Json(nullptr), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dumps(c.a, kLenient) + " / " + dumps(c.b, kLenient));
    EXPECT_EQ(same_text(c.a, c.b), c.same);
    // Asked both ways round, since the answer must not depend on the order of the arguments.
    EXPECT_EQ(same_text(c.b, c.a), c.same);
    // Only this direction is checked: true promises equal text, but false does not promise
    // different text.
    if (c.same) {
      EXPECT_EQ(dumps(c.a, kLenient), dumps(c.b, kLenient));
    }
  }
}

TEST(JsonWriter, RefusesBadTextUnlessLenient) {
  JsonWriter strict;
  EXPECT_THROW(strict.begin_array().value("\xff"), ValueError);
  DumpOptions lenient;
  lenient.lenient = true;
  JsonWriter w(lenient);
  // The const char* overload takes this literal; without it the pointer would convert to bool in
  // preference to a string view, and "true" would be written.
  w.begin_array().value("\xff").end_array();
  EXPECT_EQ(w.text(), dumps(Json::array({"\xff"}), lenient));
}

}  // namespace
}  // namespace platform::structlog
