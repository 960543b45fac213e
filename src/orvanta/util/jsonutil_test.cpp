/*
 * Checks the JSON helpers by writing values, reading text back and comparing exact strings or
 * thrown errors. The cases cover byte strings as keys and values, the lenient flag against the
 * options, non-finite reals, the limits of 64-bit integers and the loading overloads. The tests
 * share no state, so their order does not matter.
 */
#include "orvanta/util/jsonutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace orvanta::util::jsonutil {
namespace {

TEST(JsonUtil, ByteKeysAndValuesBecomeText) {
  Json v = Json::object();
  v[bytes_key("si"_b)] = "abc"_b;
  v[bytes_key("raw"_b)] = "a\xff"_b;
  // The byte 0xff is never valid UTF-8, so strict writing throws. Lenient writing turns it into a
  // backslash and xff, and JSON then doubles that backslash.
  EXPECT_THROW(dumps(v), ValueError);
  EXPECT_EQ(dumps(v, true), R"({"si": "abc", "raw": "a\\xff"})");
  Json t = bytes_to_unicode(true, v);
  EXPECT_EQ(t["raw"].get<std::string>(), "a\\xff");  // backslash, x, f, f
  EXPECT_TRUE(t["si"].is_string());

  Json strict_ok = Json{{bytes_key("k\xc3\xa9"_b), Json::array({"v"_b, 1})}};
  EXPECT_EQ(dumps(strict_ok), R"({"k\u00e9": ["v", 1]})");
  EXPECT_EQ(dumps_bytes(strict_ok), Bytes(R"({"k\u00e9": ["v", 1]})"));
}

TEST(JsonUtil, OptionsKeepTheirMeaning) {
  DumpOptions o;
  o.indent = 1;
  EXPECT_EQ(dumps(Json{{"a", Json::array({1, "\xff"_b})}}, true, o),
            "{\n \"a\": [\n  1,\n  \"\\\\xff\"\n ]\n}");
  // The flag argument decides, whatever the options say.
  o.lenient = true;
  EXPECT_THROW(dumps(Json("\xff"_b), false, o), ValueError);
}

TEST(JsonUtil, WhatIsWrittenReadsBack) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  Json v = {{"nan", std::numeric_limits<double>::quiet_NaN()},
            {"inf", inf},
            {"-inf", -inf},
            {"text", "NaN, Infinity and -Infinity stay text"},
            {"max", std::numeric_limits<uint64_t>::max()},
            {"min", std::numeric_limits<int64_t>::min()},
            {"list", {1.5, -inf, "x"}}};
  std::string text = dumps(v);
  Json back = loads(text);
  // NaN is unequal to itself, so it needs isnan here; the comparison of the two texts at the end
  // covers it once more.
  EXPECT_TRUE(std::isnan(back["nan"].get<double>())) << text;
  EXPECT_EQ(back["inf"], inf);
  EXPECT_EQ(back["-inf"], -inf);
  EXPECT_EQ(back["text"], v["text"]);
  EXPECT_EQ(back["max"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(back["min"].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(back["list"][1], -inf);
  EXPECT_EQ(dumps(back), text);
}

TEST(JsonUtil, IntegersKeepTheirValueOrAreRefused) {
  // The first literal is 2^64, one above the unsigned limit; the second is one below the signed
  // minimum.
  for (const char* text :
       {"18446744073709551616", "-9223372036854775809", "[1, 123456789012345678901234567890]"})
    EXPECT_THROW(loads(text), JSONDecodeError) << text;
  EXPECT_EQ(loads("-9223372036854775808").get<int64_t>(), std::numeric_limits<int64_t>::min());
  // Reals may be as long as they like; bare words other than the three are
  // not JSON.
  EXPECT_TRUE(loads("123456789012345678901234567890.5").is_number_float());
  // In -NaN only the NaN becomes a marker string, which leaves a stray minus that the parser
  // refuses; [NaNa] fails the same way on the letter left over.
  for (const char* text : {"nan", "-NaN", "Inf", "[NaNa]"})
    EXPECT_THROW(loads(text), JSONDecodeError) << text;
}

TEST(JsonUtil, LoadsIsPlainParsing) {
  EXPECT_EQ(loads(R"({"a": [1, "x"]})")["a"][1], "x");
  EXPECT_EQ(loads(Bytes("[true]")), Json::array({true}));
  std::istringstream in("{\"n\": null}");
  EXPECT_TRUE(load(in)["n"].is_null());
  EXPECT_THROW(loads("{"), JSONDecodeError);
  EXPECT_THROW(loads("{"), ValueError);
}

}  // namespace
}  // namespace orvanta::util::jsonutil
