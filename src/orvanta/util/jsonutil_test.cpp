#include "orvanta/util/jsonutil.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvanta::util::jsonutil {
namespace {

TEST(JsonUtil, ByteKeysAndValuesBecomeText) {
  Json v = Json::object();
  v[bytes_key("si"_b)] = "abc"_b;
  v[bytes_key("raw"_b)] = "a\xff"_b;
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
