/*
 * Pins down the exact text and numbers of the time functions through tables of cases and a few
 * single checks. Printing is tested against fixed strings, and its output is fed back to the
 * parser to show that the two agree. Refusals are checked by exception type, and by message where
 * the wording matters. Only the check against the current time depends on the clock.
 */
#include "orvanta/util/time_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "orvanta/base.h"

namespace orvanta::util {
namespace {

using ::testing::HasSubstr;

TEST(ParseDuration, DaysMonthsAndYears) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"31 days", 2678400},        {"1 month", 2678400},    {"1 day", 86400},
      {"2years", 2 * 365 * 86400}, {"1year", 365 * 86400},  {"3mo", 3 * 31 * 86400},
      {"3 mos", 3 * 31 * 86400},   {"  7  day", 7 * 86400}, {"0days", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.want) << c.text;
}

TEST(ParseDuration, RefusesMissingUnitsAndNumbers) {
  try {
    parse_duration("31");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "no unit (like day, month, or year) in '31'");
  }
  // Each fails at the unit: "week" is unknown, a trailing blank hides "days", and matching is
  // case-sensitive.
  for (const char* text : {"5 weeks", "days ", "Days"}) {
    EXPECT_THROW(parse_duration(text), ValueError) << text;
  }
  // The unit is found here but the number is refused: empty, letters, a decimal point, and a value
  // that fits int64_t until it is multiplied by the seconds of a year.
  for (const char* text : {"days", "x days", "1.5 days", "99999999999999999 years"}) {
    EXPECT_THROW(parse_duration(text), ValueError) << text;
  }
}

TEST(IsoUtc, FormsOfTimesAndDates) {
  EXPECT_EQ(iso_utc(0), "1970-01-01_00:00:00");
  EXPECT_EQ(iso_utc(0.5), "1970-01-01_00:00:00.500000");
  EXPECT_EQ(iso_utc(1234567890.25, "T"), "2009-02-13T23:31:30.250000");
  EXPECT_EQ(iso_utc(951782400, " "), "2000-02-29 00:00:00");
  // Times before the epoch must round down to the earlier day and second, not toward zero.
  EXPECT_EQ(iso_utc(-1), "1969-12-31_23:59:59");
  EXPECT_EQ(iso_utc(-0.5), "1969-12-31_23:59:59.500000");
  // Microseconds are rounded, and a fraction that rounds away vanishes.
  EXPECT_EQ(iso_utc(1.0000001), "1970-01-01_00:00:01");
  EXPECT_EQ(iso_utc(1.9999999), "1970-01-01_00:00:02");
  EXPECT_EQ(iso_utc_date(0), "1970-01-01");
  EXPECT_EQ(iso_utc_date(1234567890.25), "2009-02-13");
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The clock is read twice, so the two times differ slightly; the tolerance covers that.
  EXPECT_NEAR(iso_utc_time_to_seconds(iso_utc()), now, 2);
}

TEST(IsoUtcTimeToSeconds, ReadsWhatIsoUtcWrites) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"1970-01-01T00:01:00Z", 60},
      {"1970-01-01_00:00:00", 0},
      {"1970-01-01 00:00:00.5", 0.5},
      {"2009-02-13T23:31:30.250000", 1234567890.25},
      {"2000-02-29 00:00:00 and then anything", 951782400},
      {"1969-12-31T23:59:59", -1},
      // Days and times count on from the month's start.
      {"2001-01-32T00:00:00", 980985600},
      {"1970-01-01T00:00:60", 60},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_utc_time_to_seconds(c.text), c.want) << c.text;
  // Exact equality holds because these fractions are exact in binary and need no more than six
  // decimal digits.
  for (double t : {0.0, 1234567890.25, 1e9 + 0.125}) {
    EXPECT_EQ(iso_utc_time_to_seconds(iso_utc(t)), t);
  }
}

TEST(IsoUtcTimeToSeconds, RefusesIncompleteTimestamps) {
  // Between them the texts are too short, use a wrong separator, or have a field of the wrong
  // width that shifts the rest.
  for (const char* text : {"", "1970-01-01", "1970-01-01T00:00", "1970/01/01T00:00:00",
                           "1970-01-01X00:00:00", "70-01-01T00:00:00", "1970-1-01T00:00:00"}) {
    try {
      iso_utc_time_to_seconds(text);
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      EXPECT_THAT(e.message(), HasSubstr("not a complete ISO8601 timestamp")) << text;
      EXPECT_THAT(e.message(), HasSubstr(repr(std::string_view(text)))) << text;
    }
  }
  // These two have the full shape and fail the range checks instead, whose messages differ, so
  // they stay out of the loop.
  EXPECT_THROW(iso_utc_time_to_seconds("1970-13-01T00:00:00"), ValueError);
  EXPECT_THROW(iso_utc_time_to_seconds("0000-01-01T00:00:00"), ValueError);
}

TEST(ParseDate, UtcMidnight) {
  EXPECT_EQ(parse_date("1970-01-01"), 0);
  EXPECT_EQ(parse_date("2009-02-13"), 1234483200);
  EXPECT_THROW(parse_date("2009-02"), ValueError);
}

TEST(FormatTime, BrokenDownTime) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so month 1 prints as 02.
  t.tm_year = 2009 - 1900;
  t.tm_mon = 1;
  t.tm_mday = 3;
  t.tm_hour = 4;
  t.tm_min = 5;
  t.tm_sec = 6;
  EXPECT_EQ(format_time(t), "2009-02-03 04:05:06");
}

// The cases sit on both sides of each unit's boundary; 59.9 shows that fractions are cut off, not
// rounded.
TEST(FormatDelta, LargestUnitDown) {
  struct Case {
    std::optional<double> start;
    double end;
    const char* want;
  } cases[] = {
      {std::nullopt, 5, "N/A"},
      {10, 5, "-"},
      {5, 5, "0s"},
      {0, 59.9, "59s"},
      {0, 60, "1m 0s"},
      {0, 3599, "59m 59s"},
      {0, 3600, "1h 0m 0s"},
      {0, 86399, "23h 59m 59s"},
      {0, 86400, "1d 0h 0m 0s"},
      {100, 100 + 86400 + 3600 + 60 + 1, "1d 1h 1m 1s"},
      {0, 400 * 86400.0 + 5, "400d 0h 0m 5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_delta(c.start, c.end), c.want) << c.end;
}

}  // namespace
}  // namespace orvanta::util
