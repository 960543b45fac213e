// Times and durations as text, and their parsers.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::util {

// A whole number of days, months (31 days) or years (365 days) in seconds:
// a final "s" is dropped, the text must then end in "day", "month", "mo" or
// "year" (else ValueError "no unit (like day, month, or year) in '%s'"), and
// the rest, stripped, must be a whole number ("31 days", "1 month",
// "2years").
int64_t parse_duration(std::string_view text);

// Seconds since the epoch of a UTC time given as "YYYY-MM-DD", one of "T",
// "_" or a blank, "HH:MM:SS" and an optional fraction ("." and digits); text
// after that is ignored. Anything else is a ValueError carrying the text and
// "not a complete ISO8601 timestamp".
double iso_utc_time_to_seconds(std::string_view text);

// The whole seconds since the epoch of the UTC midnight that begins the day
// "YYYY-MM-DD".
int64_t parse_date(std::string_view text);

// "YYYY-MM-DD", the separator, "HH:MM:SS" in UTC, then "." and six digits
// of microseconds when they are not zero. The default time is now.
std::string iso_utc(std::optional<double> seconds = std::nullopt, std::string_view sep = "_");
// The UTC date alone.
std::string iso_utc_date(std::optional<double> seconds = std::nullopt);

// "%Y-%m-%d %H:%M:%S" of a broken-down time.
std::string format_time(const std::tm& t);

// The time from `start` to `end`: "N/A" without a start, "-" when the start
// is later; else the whole seconds as days, hours, minutes and seconds from
// the largest non-zero unit down ("1d 1h 1m 1s", "1h 0m 0s", "59s").
std::string format_delta(std::optional<double> start, double end);

}  // namespace orvanta::util
