// UTF-8 steps shared by the JSON codec and readers that decode JSON strings
// of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::structlog {

// One step of UTF-8 decoding at s[i]. Returns the length of a valid sequence
// and sets `cp`, or returns 0 and sets `bad` to the length of the maximal
// ill-formed subsequence there (at least 1), which is what error handlers
// replace as one unit.
size_t decode_utf8_one(std::string_view s, size_t i, uint32_t& cp, size_t& bad);

// Appends code point `cp` as UTF-8.
void append_utf8(std::string& out, uint32_t cp);

// The JSON string escape at s[i] (a backslash), decoded as the JSON parser
// decodes it and appended to `out`. Returns its length, or 0 (nothing
// appended) for one that parser refuses: an unknown letter, bad hex digits,
// a surrogate that is not half of a pair.
size_t decode_json_escape(std::string_view s, size_t i, std::string& out);

}  // namespace platform::structlog
