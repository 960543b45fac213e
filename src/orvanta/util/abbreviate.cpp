/*
 * Turns byte counts and durations into short text, and reads sizes back into byte counts. Sizes
 * are scaled in a loop over powers of 1000 or 1024, while durations go through one ladder of
 * thresholds that picks the unit; whole counts in both pass through the same checked truncation.
 * Parsing uses integers throughout and is exact up to the top of the 64-bit range, whereas
 * formatting works in double and rounds.
 */
#include "orvanta/util/abbreviate.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "orvanta/base.h"

namespace orvanta::util {

namespace {

constexpr double kHour = 3600;
constexpr double kDay = 24 * kHour;
constexpr double kMonth = 30 * kDay;
constexpr double kYear = 365 * kDay;

// "%d" of a real number: truncated towards zero.
long long truncated(double v) {
  // Both checks must precede the cast: converting NaN, an infinity or a value outside the integer
  // range is undefined behaviour. The limit 9.2e18 lies just under 2^63, about 9.223e18.
  if (!std::isfinite(v)) throw ValueError("cannot convert " + fmt::format("{}", v) + " to integer");
  if (v >= 9.2e18 || v <= -9.2e18) throw ValueError("value out of range");
  return static_cast<long long>(v);
}

std::string plural(double count, std::string_view unit, std::string_view suffix) {
  long long n = truncated(count);
  return fmt::format("{} {}{}{}", n, unit, n == 1 ? "" : "s", suffix);
}

std::string abbreviate(double s, std::string_view suffix) {
  // NaN fails every comparison here and falls through to years, where truncated throws. Past the
  // seconds branch the count is at least 2, so the singular arises only for seconds.
  if (s < 120) return plural(s, "second", suffix);
  if (s < 3 * kHour) return plural(s / 60, "minute", suffix);
  if (s < 2 * kDay) return plural(s / kHour, "hour", suffix);
  if (s < 2 * kMonth) return plural(s / kDay, "day", suffix);
  if (s < 4 * kYear) return plural(s / kMonth, "month", suffix);
  return plural(s / kYear, "year", suffix);
}

}  // namespace

std::string abbreviate_space(std::optional<double> bytes, bool decimal) {
  if (!bytes) return "unknown";
  double s = *bytes;
  // Negative sizes also end here, as plain bytes.
  if (s < 1024) return fmt::format("{} B", truncated(s));
  const double u = decimal ? 1000.0 : 1024.0;
  const char* isuffix = decimal ? "B" : "iB";
  static constexpr const char* kUnits[] = {"k", "M", "G", "T", "P", "E"};
  double power = u;
  for (int i = 0; i < 6; ++i) {
    // The unit is chosen before rounding, so 999999 in decimal mode stays "1000.00 kB". The last
    // unit takes whatever is left, such as 1e21 as "1000.00 EB".
    if (i == 5 || s < power * u) return fmt::format("{:.2f} {}{}", s / power, kUnits[i], isuffix);
    power *= u;
  }
  return {};  // not reached
}

std::string abbreviate_space_both(std::optional<double> bytes) {
  std::string out = "(";
  out += abbreviate_space(bytes, true);
  out += ", ";
  out += abbreviate_space(bytes, false);
  out += ")";
  return out;
}

std::optional<uint64_t> parse_abbreviated_size(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  // Built up front from the whole text, so a syntax error and an overflow report the same message.
  ValueError unparseable("unparseable value " + std::string(s));

  size_t i = 0;
  uint64_t number = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (__builtin_mul_overflow(number, 10u, &number) ||
        __builtin_add_overflow(number, static_cast<uint64_t>(s[i] - '0'), &number)) {
      throw unparseable;
    }
  }
  if (i == 0) throw unparseable;

  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  int power = 0;
  if (i < s.size()) {
    static constexpr std::string_view kLetters = "KMGTPE";
    if (auto p = kLetters.find(upper(s[i])); p != std::string_view::npos) {
      power = static_cast<int>(p) + 1;
      ++i;
    }
  }
  bool binary = false;
  if (i < s.size() && upper(s[i]) == 'I') {
    binary = true;
    ++i;
  }
  if (i < s.size() && upper(s[i]) == 'B') ++i;
  if (i != s.size()) throw unparseable;

  // "I" alone is a multiplier of 1.
  uint64_t base = binary ? 1024 : 1000;
  uint64_t result = number;
  // 15EiB is 15 multiplied by 1024 six times and fits; 16EiB would be 2^64 and throws on the last
  // step.
  for (int p = 0; p < power; ++p) {
    if (__builtin_mul_overflow(result, base, &result)) throw unparseable;
  }
  return result;
}

std::string abbreviate_time(std::optional<double> seconds) {
  if (!seconds) return "unknown";
  return abbreviate(*seconds, "");
}

std::string abbreviate_time(std::chrono::duration<double> difference) {
  double s = difference.count();
  if (s >= 0) return abbreviate(s, " ago");
  // Negated so that the ladder sees a positive count; a negative one would always be shown in
  // seconds.
  return abbreviate(-s, " in the future");
}

}  // namespace orvanta::util
