/*
 * Checks, strips and lower-cases UTF-8 text one code point at a time. The walks rest on
 * decode_utf8_at, whose length is at least 1 even for a bad byte, so they move on through any
 * input. The strip functions return views into the caller's text, which has to outlive them.
 */
#include "orvanta/util/unicode_text.h"

#include <utf8proc.h>

namespace orvanta::util {

CodePoint decode_utf8_at(std::string_view text, size_t pos) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                            static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  // Zero or a negative count means no valid sequence starts here.
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<size_t>(n)};
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    auto c = decode_utf8_at(text, i);
    if (c.cp < 0) return false;
    i += c.len;
  }
  return true;
}

void append_utf8(std::string& out, int32_t cp) {
  // Four bytes hold the longest UTF-8 sequence.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool is_unicode_space(int32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The remaining Unicode spaces form one range. The -1 of an undecodable byte ends up here
      // too and is not a space.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

size_t leading_space(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = decode_utf8_at(text, i);
    if (!is_unicode_space(c.cp)) break;
    i += c.len;
  }
  return i;
}

// The length of the text without its trailing white space. Walks forward,
// since UTF-8 sequences are only recognisable from their start.
size_t without_trailing_space(std::string_view text) {
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    auto c = decode_utf8_at(text, i);
    i += c.len;
    // For "a b" and two blanks, `end` moves to 1 and then 3, and stays there.
    if (!is_unicode_space(c.cp)) end = i;
  }
  return end;
}

}  // namespace

std::string_view strip_unicode_space(std::string_view text) {
  return rstrip_unicode_space(text.substr(leading_space(text)));
}

std::string_view rstrip_unicode_space(std::string_view text) {
  return text.substr(0, without_trailing_space(text));
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // ASCII capitals lie 32 below their small letters.
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    auto c = decode_utf8_at(text, i);
    if (c.cp < 0) {
      // Just this byte is copied; decoding resumes at the next one.
      out.push_back(text[i]);
    } else if (c.cp == 0x130) {
      // Capital I with dot above lowers to two code points.
      out.append("i\xcc\x87");
    } else {
      append_utf8(out, utf8proc_tolower(c.cp));
    }
    i += c.len;
  }
  return out;
}

}  // namespace orvanta::util
