/*
 * Turns epoch seconds into UTC text and reads such text back, using integer calendar arithmetic
 * that counts days from 1970-01-01. When printing, split_micro rounds a time to microseconds, the
 * whole seconds are floored to a day, and date_text names that day. When parsing, digits are read
 * at fixed positions and days_from_civil turns the date into a day count. Durations go through
 * parse_duration and format_delta, which need no calendar. Bad input surfaces as ValueError, and
 * no state is shared between calls.
 */
#include "orvanta/util/time_format.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>

#include "orvanta/base.h"
#include "orvanta/util/unicode_text.h"

namespace orvanta::util {

namespace {

constexpr int64_t kDaySeconds = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // January and February count as months of the year before, which puts a leap day at the very end
  // of the shifted year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get a floor: -1 gives
  // era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year that starts in March: March 1 gives 0, January 1 gives (153 * 10 + 2) / 5 =
  // 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

// The inverse of days_from_civil: shifts day 0 to 0000-03-01, then peels off 400-year eras, years
// and months.
Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days so that dividing by 365 stays within the era: its last day, 146096,
  // gives 145999 / 365 = 399, where plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whole seconds and microseconds of a time, the microseconds rounded half to
// even as a clock with microsecond resolution shows them.
std::pair<int64_t, int> split_micro(double t) {
  // Must come before the casts below, which are undefined for NaN or values beyond int64_t.
  if (!std::isfinite(t) || std::fabs(t) > 1e14) throw ValueError("timestamp out of range");
  double whole = std::trunc(t);
  double frac = t - whole;
  auto secs = static_cast<int64_t>(whole);
  auto us = static_cast<int64_t>(std::nearbyint(frac * 1e6));
  // Rounding can fill up a whole second: 1.9999999 gives 1000000 microseconds and becomes 2 and 0.
  if (us >= 1000000) {
    secs += 1;
    us -= 1000000;
  } else if (us < 0) {
    // Keeps microseconds in 0 to 999999 for negative times: -0.5 becomes -1 and 500000.
    secs -= 1;
    us += 1000000;
  }
  return {secs, static_cast<int>(us)};
}

std::string date_text(int64_t days) {
  Civil c = civil_from_days(days);
  if (c.year < 1 || c.year > 9999) throw ValueError("year is out of range");
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

// `n` decimal digits at `pos`, or none.
std::optional<int> digits_at(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::optional<int64_t> parse_whole_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // A number too big for int64_t counts as no number. v stays non-negative here, so negating it
    // at the end cannot overflow.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) {
      return std::nullopt;
    }
  }
  return negative ? -v : v;
}

}  // namespace

int64_t parse_duration(std::string_view text) {
  std::string_view s = text;
  if (s.ends_with('s')) s.remove_suffix(1);
  int64_t unit = 0;
  // For "3 mos" the "s" is already gone, "mo" matches, and "3 " is left, giving 3 * 2678400 =
  // 8035200.
  for (auto [name, seconds] : {std::pair<std::string_view, int64_t>{"day", kDaySeconds},
                               {"month", 31 * kDaySeconds},
                               {"mo", 31 * kDaySeconds},
                               {"year", 365 * kDaySeconds}}) {
    if (s.ends_with(name)) {
      unit = seconds;
      s.remove_suffix(name.size());
      break;
    }
  }
  if (unit == 0) {
    throw ValueError(fmt::format("no unit (like day, month, or year) in '{}'", text));
  }
  std::string_view number = strip_unicode_space(s);
  auto n = parse_whole_number(number);
  int64_t result = 0;
  if (!n || __builtin_mul_overflow(*n, unit, &result)) {
    throw ValueError(fmt::format("invalid literal for int() with base 10: {}", repr(number)));
  }
  return result;
}

double iso_utc_time_to_seconds(std::string_view text) {
  ValueError incomplete(fmt::format("({}, 'not a complete ISO8601 timestamp')", repr(text)));
  auto year = digits_at(text, 0, 4);
  auto month = digits_at(text, 5, 2);
  auto day = digits_at(text, 8, 2);
  auto hour = digits_at(text, 11, 2);
  auto minute = digits_at(text, 14, 2);
  auto second = digits_at(text, 17, 2);
  // The digit checks come first: a value for `second` proves at least 19 characters, so the
  // indexing that follows stays in range.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != '_' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':') {
    throw incomplete;
  }
  double fraction = 0;
  // A point with no digit after it is ignored like other trailing text.
  if (text.size() > 20 && text[19] == '.' && text[20] >= '0' && text[20] <= '9') {
    size_t end = 20;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::string digits(1, '0');
    digits.append(text.substr(19, end - 19));
    std::from_chars(digits.data(), digits.data() + digits.size(), fraction);
  }
  if (*month < 1 || *month > 12) throw ValueError("month must be in 1..12");
  if (*year < 1) throw ValueError(fmt::format("year {} is out of range", *year));
  // Day, hours, minutes and seconds count on from the month's start, so an
  // out-of-range day rolls over into the next month.
  int64_t days = days_from_civil(*year, *month, 1) + *day - 1;
  int64_t secs = days * kDaySeconds + int64_t{*hour} * 3600 + int64_t{*minute} * 60 + *second;
  return static_cast<double>(secs) + fraction;
}

int64_t parse_date(std::string_view text) {
  return static_cast<int64_t>(iso_utc_time_to_seconds(std::string(text) + "T00:00:00"));
}

std::string iso_utc(std::optional<double> seconds, std::string_view sep) {
  auto [secs, us] = split_micro(seconds ? *seconds : now_seconds());
  // Floors to the day, also before 1970: -1 gives day -1, leaving 86399 seconds, or 23:59:59.
  int64_t days = secs >= 0 ? secs / kDaySeconds : -((-secs + kDaySeconds - 1) / kDaySeconds);
  int64_t rem = secs - days * kDaySeconds;
  std::string out = date_text(days);
  out += sep;
  out += fmt::format("{:02d}:{:02d}:{:02d}", rem / 3600, rem / 60 % 60, rem % 60);
  if (us != 0) out += fmt::format(".{:06d}", us);
  return out;
}

// Rounds through split_micro like iso_utc, so both name the same day for a time just short of
// midnight.
std::string iso_utc_date(std::optional<double> seconds) {
  auto [secs, us] = split_micro(seconds ? *seconds : now_seconds());
  (void)us;
  int64_t days = secs >= 0 ? secs / kDaySeconds : -((-secs + kDaySeconds - 1) / kDaySeconds);
  return date_text(days);
}

std::string format_time(const std::tm& t) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  return std::string(buf, n);
}

std::string format_delta(std::optional<double> start, double end) {
  if (!start) return "N/A";
  if (*start > end) return "-";
  double span = end - *start;
  // NaN passes the comparison above and is caught here; the bound lies just under the int64_t
  // maximum, so the cast is defined.
  if (!std::isfinite(span) || span > 9.2e18) throw ValueError("time span out of range");
  auto delta = static_cast<int64_t>(span);
  int64_t seconds = delta % 60;
  int64_t minutes = delta / 60 % 60;
  int64_t hours = delta / 3600 % 24;
  int64_t days = delta / kDaySeconds;
  if (days) return fmt::format("{}d {}h {}m {}s", days, hours, minutes, seconds);
  if (hours) return fmt::format("{}h {}m {}s", hours, minutes, seconds);
  if (minutes) return fmt::format("{}m {}s", minutes, seconds);
  return fmt::format("{}s", seconds);
}

}  // namespace orvanta::util
