/*
 * Builds the quoted literals for text and for bytes. Both overloads choose the quote first,
 * because escaping depends on it, then walk the input and offer each byte to escape_ascii, which
 * takes those below 0x80. They differ in what is left over: text looks for a UTF-8 sequence there,
 * while bytes go straight to hex.
 */
#include "platform/base/repr.h"

namespace platform {
namespace {

const char kHex[] = "0123456789abcdef";

void hex_escape(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is malformed.
size_t utf8_length(std::string_view s, size_t i) {
  unsigned char c = s[i];
  // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
  // such as 0x85 matches no pattern and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // Must come before the loop, which reads up to s[i + n - 1]; a sequence cut off by the end
  // counts as malformed.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

char choose_quote(std::string_view s) {
  bool single = s.find('\'') != std::string_view::npos;
  bool dbl = s.find('"') != std::string_view::npos;
  return single && !dbl ? '"' : '\'';
}

// Escapes one ASCII byte; returns false when it is not handled here.
bool escape_ascii(std::string& out, unsigned char c, char quote) {
  switch (c) {
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      break;
  }
  if (c == static_cast<unsigned char>(quote)) {
    out += '\\';
    out += quote;
    return true;
  }
  if (c < 0x20 || c == 0x7f) {
    hex_escape(out, c);
    return true;
  }
  if (c < 0x80) {
    out += static_cast<char>(c);
    return true;
  }
  return false;
}

}  // namespace

std::string repr(std::string_view s) {
  char q = choose_quote(s);
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (escape_ascii(out, c, q)) {
      ++i;
      continue;
    }
    size_t n = utf8_length(s, i);
    if (n == 0) {  // not UTF-8: show the byte
      hex_escape(out, c);
      ++i;
      continue;
    }
    // C1 control characters (U+0080..U+009F) are escaped like C0 ones.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // The second byte is already the code point: C2 85 is U+0085 and prints as \x85.
      hex_escape(out, static_cast<unsigned char>(s[i + 1]));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += q;
  return out;
}

std::string repr(BytesView b) {
  char q = choose_quote(b.as_chars());
  std::string out = "b";
  out.reserve(b.size() + 3);
  out += q;
  for (size_t i = 0; i < b.size(); ++i) {
    unsigned char c = b[i];
    if (!escape_ascii(out, c, q)) hex_escape(out, c);
  }
  out += q;
  return out;
}

}  // namespace platform
