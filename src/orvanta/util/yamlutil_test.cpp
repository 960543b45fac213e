/*
 * Tests reading and dumping plain YAML data against values written by hand. A table of texts and
 * their expected values comes first, then inputs that must throw YAMLError: wrong content, aliases
 * that multiply, endless parser output and excessive depth. The last test dumps a value and loads
 * it again, so it depends on both directions being right.
 */
#include "orvanta/util/yamlutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

namespace orvanta::util {
namespace yamlutil_test {

using Json = nlohmann::ordered_json;

// Integers are worked out by base: "0x1F" is 1*16+15 = 31, "0b101" is 4+1 = 5 and "017" is 1*8+7 =
// 15. Json compares numbers by value, so 1000 and 1000.0 would count as equal here.
TEST(SafeLoad, TypesPlainScalarsAndKeepsQuotedText) {
  struct Case {
    const char* yaml;
    Json want;
  } cases[] = {
      {"", nullptr},
      {"~", nullptr},
      {"null", nullptr},
      {"x:", {{"x", nullptr}}},
      {"yes", true},
      {"Off", false},
      {"TRUE", true},
      {"'yes'", "yes"},
      {"\"on\"", "on"},
      {"12", 12},
      {"-12", -12},
      {"+1_000", 1000},
      {"0x1F", 31},
      {"0b101", 5},
      {"017", 15},
      {"0", 0},
      {"1.5", 1.5},
      {".5", 0.5},
      {"-.5", "-.5"},  // no sign without a digit before the "."
      {"1.0e+3", 1000.0},
      {"'12'", "12"},
      {"12abc", "12abc"},
      {"1e3", "1e3"},  // a real number needs its "."
      {"2001-12-14", "2001-12-14"},
      {"pb://tubid@tcp:host:1234/swiss", "pb://tubid@tcp:host:1234/swiss"},
      {"[1, two, 'three']", Json::array({1, "two", "three"})},
      {"b: 1\na: [x]\n", Json{{"b", 1}, {"a", {"x"}}}},
      {"1: one\n", Json{{"1", "one"}}},
      {"!!str 12", "12"},
      {"!!int '12'", 12},
      {"|\n  two\n  lines\n", "two\nlines\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_load(c.yaml), c.want) << c.yaml;
  EXPECT_TRUE(std::isinf(safe_load("-.inf").get<double>()));
  // Kept out of the table because NaN equals nothing, itself included, so EXPECT_EQ could not
  // hold.
  EXPECT_TRUE(std::isnan(safe_load(".nan").get<double>()));
  std::istringstream in("storage:\n  v0-abc:\n    ann:\n      nickname: n\n");
  EXPECT_EQ(safe_load(in)["storage"]["v0-abc"]["ann"]["nickname"], "n");
}

// "!!int abc" has a standard tag whose text does not fit it, and the last number is too large for
// 64 bits.
TEST(SafeLoad, RefusesWhatIsNotPlainData) {
  for (const char* yaml : {
           "!!python/object:os.system x",  // an unknown tag
           "!custom 1",
           "!!int abc",
           "[unclosed",
           "a: 1\n---\nb: 2\n",  // more than one document
           "? [a, b]\n: c\n",    // a key that is not text
           "99999999999999999999999",
       }) {
    EXPECT_THROW(safe_load(yaml), YAMLError) << yaml;
  }
}

TEST(SafeLoad, AliasesThatExplodeAreRefused) {
  // Each level names the one before it ten times: a0 has 10 leaves, a1 stands for 100, and a8
  // would expand to 10^9 from a few hundred bytes of text.
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 0; j < 9; ++j) yaml += ", " + prev;
    yaml += "]\n";
  }
  EXPECT_THROW(safe_load(yaml), YAMLError);
  // A few aliases are fine.
  EXPECT_EQ(safe_load("a: &x [1]\nb: *x\n"), (Json{{"a", {1}}, {"b", {1}}}));
}

TEST(SafeLoad, ATextThatKeepsTheParserProducingNodesIsCutOff) {
  // The parser never finishes this text on its own: a "," at the start of a
  // line after a flow map makes it produce empty nodes without end.
  const std::string yaml = "- {a: 1}\n,- |\n  block\n";
  EXPECT_THROW(safe_load(yaml), YAMLError);
}

TEST(SafeLoad, DeepNestingIsRefused) {
  // The brackets match, so depth is the one thing to refuse.
  std::string yaml(5000, '[');
  yaml += std::string(5000, ']');
  EXPECT_THROW(safe_load(yaml), YAMLError);
}

TEST(SafeDump, QuotesTextSoThatItReadsBackTheSame) {
  Json value = {
      {"storage",
       {{"v0-abc",
         {{"ann",
           {{"nickname", "yes"},
            {"anonymous-storage-FURL", "pb://x@tcp:h:1/y"},
            {"port", "1234"},
            {"note", "caf\xc3\xa9: \"quoted\"\nline two"},
            {"empty", ""}}}}}}},
      {"numbers", {1, -2, 1.5, 2.0, 1e300}},
      {"flags", {true, false, nullptr}},
      {"nested", Json::array({Json::array(), Json::object()})},
  };
  std::string text = safe_dump(value);
  EXPECT_EQ(safe_load(text), value) << text;
  // The round trip alone would not show that the quotes are there.
  EXPECT_NE(text.find("\"yes\""), std::string::npos) << text;
  EXPECT_EQ(safe_dump("x"), "\"x\"\n");
  // The byte 0xff cannot occur in UTF-8.
  EXPECT_THROW(safe_dump(std::string("\xff")), YAMLError);
}

}  // namespace yamlutil_test
}  // namespace orvanta::util
