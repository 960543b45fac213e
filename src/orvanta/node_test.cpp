/*
 * Two tables of inputs and expected results, each walked by one loop, check the time formatter and
 * the choice of new open-files limits.
 */
#include "orvanta/node.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

TEST(Node, FormatsTimeStampsInUtcWithMillisecondsCut) {
  struct Case {
    double when;
    const char* text;
  };
  // Fractions are cut, not rounded: .9999 s prints as .999, where rounding would carry into the
  // next second.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00.000Z"},
      {1234567890.0, "2009-02-13 23:31:30.000Z"},
      {1234567890.9999, "2009-02-13 23:31:30.999Z"},
      {1234567890.0005, "2009-02-13 23:31:30.000Z"},
      {1234567890.25, "2009-02-13 23:31:30.250Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_time_quarn_style(c.when), c.text) << c.when;
}

TEST(Node, RaisesTheOpenFilesLimitOnlyWhenItIsLow) {
  struct Case {
    FileLimits current;
    std::optional<FileLimits> wanted;
  };
  const FileLimits unlimited{std::nullopt, std::nullopt};
  // An empty `wanted` means no change, unlike `unlimited`, a value with both limits absent: {256,
  // 4096} raises both to 4096.
  const Case cases[] = {
      {{1024, 4096}, std::nullopt},          {{std::nullopt, std::nullopt}, std::nullopt},
      {{256, 4096}, FileLimits{4096, 4096}}, {{256, 999999}, FileLimits{999999, 999999}},
      {{256, 1000000}, unlimited},           {{256, 0}, unlimited},
      {{256, std::nullopt}, unlimited},
  };
  for (const Case& c : cases) EXPECT_EQ(wanted_open_files_limits(c.current), c.wanted);
}

}  // namespace
}  // namespace orvanta
