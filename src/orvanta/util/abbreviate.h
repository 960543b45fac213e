// Human-readable sizes and durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::util {

// A size: "unknown" for none; below 1024 "%d B" (in both modes); otherwise
// the value in the largest unit it reaches (powers of 1000 with "kB", "MB",
// ... "EB" in decimal mode, of 1024 with "kiB" ... "EiB" in binary mode) with
// two decimals, e.g. "1.54 kB" and "1.50 kiB" for 1536.
std::string abbreviate_space(std::optional<double> bytes, bool decimal = true);

// "(" decimal form ", " binary form ")".
std::string abbreviate_space_both(std::optional<double> bytes);

// Parses a size: none or "" gives none; otherwise digits and an optional
// unit K, M, G, T, P or E (powers of 1000), followed by "I" for powers of
// 1024, and an optional "B", in any letter case ("10GiB", "10gb", "10").
// Anything else, and any size above the largest 64-bit value, is a
// ValueError "unparseable value %s".
std::optional<uint64_t> parse_abbreviated_size(std::optional<std::string_view> text);

// A duration: "unknown" for none; in seconds below 120 s, minutes below 3
// hours, hours below 2 days, days below 60 days, months (30 days) below 4
// years, else years (365 days); the count truncated, e.g. "1 second",
// "119 seconds". A time difference gets " ago" (zero or more) or " in the
// future" (negative, shown positive); plain seconds get no suffix.
std::string abbreviate_time(std::optional<double> seconds);
std::string abbreviate_time(std::chrono::duration<double> difference);

}  // namespace orvanta::util
