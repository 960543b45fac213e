/*
 * Pins the exact text of sizes and durations at the points where the unit changes, and the values
 * and refusals of the size parser. Each test runs a table of cases through the public functions,
 * with the expected results written out as literals. The boundary rows come in pairs on either
 * side of a threshold, so changing a limit or a comparison in the formatter shows up as a changed
 * unit.
 */
#include "orvanta/util/abbreviate.h"

#include <gtest/gtest.h>

#include "orvanta/base.h"

namespace orvanta::util {
namespace {

TEST(AbbreviateSpace, Boundaries) {
  struct Case {
    std::optional<double> bytes;
    const char* decimal;
    const char* binary;
  } cases[] = {
      {std::nullopt, "unknown", "unknown"}, {0, "0 B", "0 B"},
      {1000, "1000 B", "1000 B"},           {1023, "1023 B", "1023 B"},
      {1024, "1.02 kB", "1.00 kiB"},        {1536, "1.54 kB", "1.50 kiB"},
      {999999, "1000.00 kB", "976.56 kiB"}, {1000000, "1.00 MB", "976.56 kiB"},
      {1048576, "1.05 MB", "1.00 MiB"},     {1e9, "1.00 GB", "953.67 MiB"},
      {1e12, "1.00 TB", "931.32 GiB"},      {1e15, "1.00 PB", "909.49 TiB"},
      {1e18, "1.00 EB", "888.18 PiB"},      {1e21, "1000.00 EB", "867.36 EiB"},
  };
  for (const auto& c : cases) {
    // Leaves out the second argument, so this also holds the default to decimal mode.
    EXPECT_EQ(abbreviate_space(c.bytes), c.decimal);
    EXPECT_EQ(abbreviate_space(c.bytes, false), c.binary);
  }
  EXPECT_EQ(abbreviate_space_both(1536), "(1.54 kB, 1.50 kiB)");
  EXPECT_EQ(abbreviate_space_both(std::nullopt), "(unknown, unknown)");
}

// The "i" selects base 1024 only when a unit letter gives a power to raise it to, so "10i" stays
// 10 while "10kib" is 10240. Leading zeros do not mean octal: "007M" is seven million.
TEST(ParseAbbreviatedSize, UnitsAndTheirPowers) {
  struct Case {
    const char* text;
    uint64_t want;
  } cases[] = {
      {"10", 10},
      {"10B", 10},
      {"10i", 10},
      {"10IB", 10},
      {"10k", 10000},
      {"10KB", 10000},
      {"10kib", 10240},
      {"10GiB", 10ull * 1024 * 1024 * 1024},
      {"10gb", 10ull * 1000 * 1000 * 1000},
      {"1T", 1000000000000ull},
      {"1PiB", 1ull << 50},
      {"15EiB", 15ull << 60},
      {"18EB", 18000000000000000000ull},
      {"18446744073709551615", UINT64_MAX},
      {"007M", 7000000},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_abbreviated_size(c.text), c.want) << c.text;
  EXPECT_EQ(parse_abbreviated_size(""), std::nullopt);
  EXPECT_EQ(parse_abbreviated_size(std::nullopt), std::nullopt);
}

TEST(ParseAbbreviatedSize, RefusesOtherTextAndSizesBeyondRange) {
  // The signs, spaces and fractions fail because digits must come first and nothing may follow the
  // unit. In the last row 16EiB is exactly 2^64, and the long number with "k" already overflows
  // while its digits are read.
  for (const char* text :
       {"10X", "X", "k", "1.5k", "-1", " 10", "10 ", "10 k", "10KK", "10BI", "10kiBB", "10\n",
        // Beyond the largest 64-bit value, not wrapped round:
        "18446744073709551616", "16EiB", "19EB", "99999999999999999999999k"}) {
    try {
      parse_abbreviated_size(text);
      // Reached only if nothing was thrown; it records the failure and lets the remaining texts
      // run.
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), std::string("unparseable value ") + text);
    }
  }
}

TEST(AbbreviateTime, UnitsAndSuffixes) {
  using std::chrono::duration;
  struct Case {
    std::optional<double> seconds;
    const char* want;
  } cases[] = {
      {std::nullopt, "unknown"},
      {0, "0 seconds"},
      {1, "1 second"},
      {1.9, "1 second"},
      {119.9, "119 seconds"},
      {120, "2 minutes"},
      {3599, "59 minutes"},
      {7200, "120 minutes"},
      {10799, "179 minutes"},
      {10800, "3 hours"},
      {2 * 86400 - 1, "47 hours"},
      {2 * 86400, "2 days"},
      {60 * 86400 - 1, "59 days"},
      {60 * 86400, "2 months"},
      {4 * 365 * 86400 - 1, "48 months"},
      {4 * 365 * 86400, "4 years"},
      {365 * 86400 * 10.5, "10 years"},
  };
  // One second below four years is "48 months", because months count 30 days and years 365:
  // 126143999 / 2592000 is 48.67, truncated.
  for (const auto& c : cases) EXPECT_EQ(abbreviate_time(c.seconds), c.want);

  EXPECT_EQ(abbreviate_time(duration<double>(0)), "0 seconds ago");
  EXPECT_EQ(abbreviate_time(duration<double>(1)), "1 second ago");
  // Minutes convert implicitly to seconds in double, 3540 here, which selects the overload with a
  // suffix.
  EXPECT_EQ(abbreviate_time(std::chrono::minutes(59)), "59 minutes ago");
  EXPECT_EQ(abbreviate_time(duration<double>(-3 * 86400)), "3 days in the future");
  EXPECT_EQ(abbreviate_time(duration<double>(-1)), "1 second in the future");
}

}  // namespace
}  // namespace orvanta::util
