// Small helpers for walking UTF-8 text by code point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::util {

// One code point decoded from UTF-8: `cp` is -1 for a byte that does not
// begin a valid sequence (then `len` is 1).
struct CodePoint {
  int32_t cp;
  size_t len;
};

// The code point that starts at `pos` (which must be below text.size()).
CodePoint decode_utf8_at(std::string_view text, size_t pos);

// Whether the text is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

// The UTF-8 encoding of one code point.
void append_utf8(std::string& out, int32_t cp);

// White space as text processing understands it: the ASCII blanks and line
// ends, the separators 0x1C to 0x1F, and the Unicode space characters.
bool is_unicode_space(int32_t cp);

// The text without leading and/or trailing white space.
std::string_view strip_unicode_space(std::string_view text);
std::string_view rstrip_unicode_space(std::string_view text);

// The text in lower case (full Unicode case mapping); bytes that are not
// valid UTF-8 are kept as they are.
std::string unicode_lower(std::string_view text);

}  // namespace orvanta::util
