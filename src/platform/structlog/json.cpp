/*
 * Turns Json values into text and back. Both writers, the one-call dump and the streaming
 * JsonWriter, share the same string, integer and real helpers and the same separator rules, so a
 * value written through either follows one layout. JsonWriter keeps a stack of open containers and
 * asks it, before each key or value, which separator and line break must come first. Reading tries
 * a strict fast reader and, if that gives up, starts again from the first character with the
 * library's parser, which supplies the error messages. UTF-8 decoding and JSON escape decoding are
 * the base for both directions.
 */
#include "platform/structlog/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>
#include <iterator>
#include <tuple>
#include <vector>

#include "platform/base/byte_words.h"
#include "platform/base/pieces.h"
#include "platform/structlog/utf8.h"

namespace platform::structlog {

namespace {

// The longest 64-bit results, -9223372036854775808 and 18446744073709551615, take 20 characters,
// so 24 leave room and the error code of to_chars needs no check.
template <typename Integer>
void append_integer(std::string& out, Integer v) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

// float_repr's text of `v`, appended to `out`.
void append_float_repr(std::string& out, double v);
// The same for a document: the text of the last real written on this
// thread is kept and used again for the same real. Documents repeat values
// (a link made and last changed at one instant), and finding a real's
// shortest text is the dear part of writing it.
void append_document_real(std::string& out, double v);

// A line break and up to kMaxPad blanks, appended in one piece.
constexpr size_t kMaxPad = 128;
// Built at compile time so that the first 1 + n characters are a line break with n blanks, for n
// up to kMaxPad. JsonWriter copies it whole into its ready-made leads.
constexpr auto kLineBreak = [] {
  std::array<char, kMaxPad + 1> b{};
  b[0] = '\n';
  for (size_t i = 1; i < b.size(); ++i) b[i] = ' ';
  return b;
}();

void append_line_break(std::string& out, size_t blanks) {
  if (blanks <= kMaxPad) {
    out.append(kLineBreak.data(), blanks + 1);
    return;
  }
  out += '\n';
  out.append(blanks, ' ');
}

}  // namespace

// Decodes the sequence starting at s[i], which must exist. On success it returns the length and
// sets `cp`; on failure it returns 0 and sets `bad`, the number of bytes to treat as one faulty
// piece. The other output is left untouched, so callers must look at the result first.
size_t decode_utf8_one(std::string_view s, size_t i, uint32_t& cp, size_t& bad) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  // The range allowed for the second byte, narrowed by some lead bytes: 0xE0 and 0xF0 raise the
  // floor to bar overlong forms, 0xED lowers the top to bar surrogates, and 0xF4 lowers it to stop
  // at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c == 0xE0) {
    n = 3, lo = 0xA0;
  } else if (c == 0xED) {
    n = 3, hi = 0x9F;
  } else if (c >= 0xE1 && c <= 0xEF) {
    n = 3;
  } else if (c == 0xF0) {
    n = 4, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    n = 4;
  } else if (c == 0xF4) {
    n = 4, hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For C3 A9, 0xC3 gives 3, and (3 << 6) | 0x29 is 0xE9.
  uint32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    unsigned char klo = k == 1 ? lo : 0x80, khi = k == 1 ? hi : 0xBF;
    if (d < klo || d > khi) {
      // The byte that broke the sequence is not counted, so the caller resumes at it. In E2 82 41
      // the failure comes at k = 2: two bytes are bad and the 'A' is still decoded.
      bad = k;
      return 0;
    }
    v = (v << 6) | (d & 0x3F);
  }
  cp = v;
  return n;
}

// Encodes without checking: `cp` must be at most 0x10FFFF and no surrogate. decode_utf8_one yields
// no others, and decode_json_escape refuses half pairs before calling here.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// The four hex digits at s[i], or -1.
int hex4(std::string_view s, size_t i) {
  // The length is tested first, so the loop can index freely. Four digits give at most 0xFFFF,
  // which leaves -1 free to mean failure.
  if (s.size() < i + 4) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char h = s[k];
    int d;
    if (h >= '0' && h <= '9') {
      d = h - '0';
    } else if (h >= 'a' && h <= 'f') {
      d = h - 'a' + 10;
    } else if (h >= 'A' && h <= 'F') {
      d = h - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

// s[i] is taken to be the backslash and is not looked at. Returns the characters used, 2, 6 or 12,
// or 0 for a bad or cut-off escape, in which case nothing has been appended.
size_t decode_json_escape(std::string_view s, size_t i, std::string& out) {
  if (s.size() < i + 2) return 0;
  char c;
  switch (s[i + 1]) {
    case '"':
    case '\\':
    case '/':
      c = s[i + 1];
      break;
    case 'b':
      c = '\b';
      break;
    case 'f':
      c = '\f';
      break;
    case 'n':
      c = '\n';
      break;
    case 'r':
      c = '\r';
      break;
    case 't':
      c = '\t';
      break;
    case 'u': {
      int cp = hex4(s, i + 2);
      // Refuses bad hex digits and a low surrogate with no high one before it.
      if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return 0;
      if (cp < 0xD800 || cp > 0xDBFF) {
        append_utf8(out, static_cast<uint32_t>(cp));
        return 6;
      }
      // A high surrogate is one half of a pair: "\u" and the low half follow.
      if (s.substr(i + 6, 2) != "\\u") return 0;
      // The substr above cannot throw, because the first hex4 succeeded and so `s` reaches at
      // least i + 6. A failed read here gives -1, which the range test below refuses too.
      const int low = hex4(s, i + 8);
      if (low < 0xDC00 || low > 0xDFFF) return 0;
      // Joins the halves: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, static_cast<uint32_t>(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)));
      return 12;
    }
    default:
      return 0;
  }
  out += c;
  return 2;
}

namespace {

const char kHex[] = "0123456789abcdef";

// Turns a failure of decode_utf8_one at `i` into a ValueError. The byte and position reported are
// those where the sequence starts, not those of the byte that broke it.
[[noreturn]] void throw_decode_error(std::string_view s, size_t i, size_t bad) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  const char* why = "invalid continuation byte";
  // A lead byte outside C2..F4 can't start a sequence. Otherwise, if the bad piece reaches the end
  // of the text, it was cut short: E2 82 as the last two bytes has bad = 2 and ends at s.size().
  if (bad == 1 && (c < 0xC2 || c > 0xF4))
    why = "invalid start byte";
  else if (i + bad >= s.size())
    why = "unexpected end of data";
  throw ValueError(
      fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}", c, i, why));
}

// Lets to_text copy good text whole instead of rebuilding it. ASCII bytes are stepped over here
// without a call to the decoder.
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    size_t bad;
    size_t n = decode_utf8_one(s, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Writes the low 16 bits of `u`; a larger code point must be split into surrogates first, as
// append_char does.
void append_u4(std::string& out, uint32_t u) {
  out += "\\u";
  out += kHex[(u >> 12) & 15];
  out += kHex[(u >> 8) & 15];
  out += kHex[(u >> 4) & 15];
  out += kHex[u & 15];
}

// Appends the JSON escape of one decoded character.
void append_char(std::string& out, uint32_t cp, bool ensure_ascii) {
  switch (cp) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      break;
  }
  if (cp < 0x20) {
    append_u4(out, cp);
  } else if (cp < 0x7F) {
    out += static_cast<char>(cp);
  } else if (!ensure_ascii) {
    append_utf8(out, cp);
  } else if (cp < 0x10000) {
    append_u4(out, cp);
  } else {
    uint32_t v = cp - 0x10000;
    append_u4(out, 0xD800 | (v >> 10));
    append_u4(out, 0xDC00 | (v & 0x3FF));
  }
}

// The characters that stand for themselves in a JSON string.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  // True for 0x20 to 0x7E without the quote mark and the backslash. 0x7F and above stay false, so
  // those bytes take the slower path in both the writer and FastReader::string.
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Whether 8 bytes all stand for themselves, tested at once: none below
// 0x20 or above 0x7E, none a quote mark or a backslash.
bool plain_word(const char* p) {
  // Reads 8 bytes, so the caller must know they exist. In the test below, `| w` is needed for
  // 0xFF, which wraps to 0 when one is added. The carry it sends into the next byte does no harm,
  // as the word is already refused.
  const uint64_t w = platform::load_word(p);
  // A byte of 0x7F or more has its high bit set once one is added.
  const bool high = ((w + platform::kByteOnes) | w) & platform::kByteHighBits;
  return !platform::has_byte_below(w, 0x20) && !high && !platform::has_byte(w, '"') &&
         !platform::has_byte(w, '\\');
}

// Whole words first, then the last bytes, at most seven, through kPlain; both tests accept the
// same characters. An empty string is plain.
bool all_plain(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8)
    if (!plain_word(s.data() + i)) return false;
  for (; i < s.size(); ++i)
    if (!kPlain[static_cast<unsigned char>(s[i])]) return false;
  return true;
}

// Appends `sep`, a line break and `pad` blanks when `line`, `s` quoted and
// `tail`, in one piece: for a short `s` that needs no escaping, the common
// key or value; false (nothing written) otherwise.
bool append_plain(std::string& out, std::string_view sep, bool line, size_t pad, std::string_view s,
                  std::string_view tail) {
  // The 2 counts the quote marks. Everything is tested before the first write, so after a false
  // result the caller can write the whole item the long way without repeating text. The pad limit
  // is the number of blanks kLineBreak holds.
  const size_t need = sep.size() + (line ? 1 + pad : 0) + s.size() + 2 + tail.size();
  if (need > platform::Pieces::kRoom || pad > kMaxPad || !all_plain(s)) return false;
  platform::Pieces p;
  p.add(sep);
  if (line) p.add(std::string_view(kLineBreak.data(), 1 + pad));
  p.add('"').add(s).add('"').add(tail).append_to(out);
  return true;
}

// `lead`, `s` quoted and `tail`, in one piece, for a short `s` that needs
// no escaping: the common key or value of a JsonWriter; false (nothing
// written) otherwise.
bool append_plain_item(std::string& out, std::string_view lead, std::string_view s,
                       std::string_view tail) {
  // The same refusal before writing as in append_plain, but the separator and line break arrive
  // already joined in `lead`.
  if (lead.size() + s.size() + 2 + tail.size() > platform::Pieces::kRoom || !all_plain(s))
    return false;
  platform::Pieces p;
  p.add(lead).add('"').add(s).add('"').add(tail).append_to(out);
  return true;
}

// Writes `s` as a quoted JSON string. Invalid UTF-8 throws ValueError unless `lenient` is set; by
// then the opening quote and the text before the bad bytes are already in `out`.
void append_string(std::string& out, std::string_view s, const DumpOptions& o) {
  auto plain = [](char c) { return kPlain[static_cast<unsigned char>(c)]; };
  if (all_plain(s)) {
    // The common case, a name or a capability: quoted as it is, in one go.
    out += '"';
    out.append(s.data(), s.size());
    out += '"';
    return;
  }
  out += '"';
  for (size_t i = 0; i < s.size();) {
    if (plain(s[i])) {
      // A run of characters that stand for themselves goes in at once.
      size_t end = i + 1;
      while (end < s.size() && plain(s[end])) ++end;
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    uint32_t cp;
    size_t bad;
    size_t n = decode_utf8_one(s, i, cp, bad);
    if (n) {
      append_char(out, cp, o.ensure_ascii);
      i += n;
      continue;
    }
    if (!o.lenient) throw_decode_error(s, i, bad);
    // One escape for each bad byte. A lone 0xFF is written as \\xff in the JSON, which a reader
    // turns back into the four characters \xff.
    for (size_t k = 0; k < bad; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      // The text "\xNN", whose backslash JSON escapes in turn.
      out += "\\\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    i += bad;
  }
  out += '"';
}

// A view of the bytes, not a copy: it must not outlive `b`.
std::string_view binary_chars(const Json::binary_t& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Walks a value recursively and appends its text to `out`. It holds references throughout, so the
// options, separators and output must outlive it; both dumps and JsonWriter build one for a single
// call.
struct Dumper {
  const DumpOptions& o;
  const std::string& item_sep;
  const std::string& key_sep;
  std::string& out;

  // `o.indent` must be set, since it is dereferenced here; callers test it first.
  void newline(int level) { append_line_break(out, static_cast<size_t>(*o.indent) * level); }

  // `level` is the number of containers open around `v`. It sets both the indentation and the
  // depth limit, so a caller writing into an open document passes its current depth.
  void value(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out += "null";
        return;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        append_integer(out, v.get<int64_t>());
        return;
      case Json::value_t::number_unsigned:
        append_integer(out, v.get<uint64_t>());
        return;
      case Json::value_t::number_float:
        append_document_real(out, v.get<double>());
        return;
      case Json::value_t::string:
        append_string(out, v.get_ref<const std::string&>(), o);
        return;
      case Json::value_t::binary:
        append_string(out, binary_chars(v.get_binary()), o);
        return;
      case Json::value_t::array:
        array(v, level);
        return;
      case Json::value_t::object:
        object(v, level);
        return;
    }
  }

  // Bounds the recursion. An empty array or object returns before this call, so it is still
  // written at the limit.
  void enter(int level) {
    if (level >= kMaxDepth) throw ValueError("JSON value nested too deeply");
  }

  void array(const Json& v, int level) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    enter(level);
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += item_sep;
      first = false;
      if (o.indent) newline(level + 1);
      value(item, level + 1);
    }
    if (o.indent) newline(level);
    out += ']';
  }

  // Writes one key and its value. `first` is shared by the members of one object: it suppresses
  // the separator once and is then cleared.
  void member(const std::string& key, const Json& item, int level, bool& first) {
    const std::string_view sep = first ? std::string_view() : std::string_view(item_sep);
    first = false;
    // Members stand one level deeper than their brace: with an indent of 2, those of an object at
    // level 1 get 4 blanks.
    const size_t pad = o.indent ? static_cast<size_t>(*o.indent) * (level + 1) : 0;
    // The branch writes the same text in pieces, for a key that is long, deeply indented or in
    // need of escapes.
    if (!append_plain(out, sep, o.indent.has_value(), pad, key, key_sep)) {
      out += sep;
      if (o.indent) newline(level + 1);
      append_string(out, key, o);
      out += key_sep;
    }
    value(item, level + 1);
  }

  void object(const Json& v, int level) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    enter(level);
    out += '{';
    bool first = true;
    // Sorts pointers, so neither keys nor values are copied and `v` keeps its order. Keys compare
    // as bytes, which for UTF-8 is also code point order. Without this option the members come in
    // the object's own order.
    if (o.sort_keys) {
      std::vector<const Json::object_t::value_type*> items;
      items.reserve(v.size());
      for (const auto& kv : v.get_ref<const Json::object_t&>()) items.push_back(&kv);
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (auto* kv : items) member(kv->first, kv->second, level, first);
    } else {
      for (const auto& kv : v.get_ref<const Json::object_t&>())
        member(kv.first, kv.second, level, first);
    }
    if (o.indent) newline(level);
    out += '}';
  }
};

// Always yields valid UTF-8 or throws: bad bytes raise ValueError in strict mode and become \xNN
// text in lenient mode.
std::string to_text(std::string_view s, bool lenient) {
  if (valid_utf8(s)) return std::string(s);
  return decode_utf8(s, lenient ? Utf8Errors::backslashreplace : Utf8Errors::strict);
}

// Copies the value with binary turned into text and strings and keys made valid UTF-8. Unlike
// Dumper, it applies the depth limit to empty containers as well.
Json convert(bool lenient, const Json& v, int level) {
  switch (v.type()) {
    case Json::value_t::binary:
      return to_text(binary_chars(v.get_binary()), lenient);
    case Json::value_t::string:
      return to_text(v.get_ref<const std::string&>(), lenient);
    case Json::value_t::array: {
      if (level >= kMaxDepth) throw ValueError("JSON value nested too deeply");
      Json r = Json::array();
      for (const auto& item : v) r.push_back(convert(lenient, item, level + 1));
      return r;
    }
    case Json::value_t::object: {
      if (level >= kMaxDepth) throw ValueError("JSON value nested too deeply");
      Json r = Json::object();
      // Two keys can become equal once converted: the byte 0xFF and the four characters \xff both
      // give \xff in lenient mode. The assignment then lets the later value win.
      for (const auto& kv : v.get_ref<const Json::object_t&>())
        r[to_text(kv.first, lenient)] = convert(lenient, kv.second, level + 1);
      return r;
    }
    default:
      return v;
  }
}

// The deepest nesting of arrays and objects in JSON text (strings skipped).
int nesting_depth(std::string_view text) {
  // A plain scan without recursion, so deep text costs no stack. Brackets inside strings don't
  // count: [{"a":"]"}] gives 2. In malformed text `depth` may drop below zero; refusing such text
  // is the parser's job.
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Json json_bytes(BytesView b) { return Json(b); }

// Copies well-formed sequences unchanged and handles each faulty piece as `errors` says. It moves
// on by `bad` bytes, so a good character right after a broken sequence is kept.
std::string decode_utf8(std::string_view s, Utf8Errors errors) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t bad;
    size_t n = decode_utf8_one(s, i, cp, bad);
    if (n) {
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    switch (errors) {
      case Utf8Errors::strict:
        // Needs no break, because throw_decode_error does not return.
        throw_decode_error(s, i, bad);
      case Utf8Errors::replace:
        // U+FFFD, once for the whole faulty piece: E2 82 41 gives one replacement character and
        // then 'A'.
        out += "\xEF\xBF\xBD";
        break;
      case Utf8Errors::backslashreplace:
        // One \xNN for each bad byte, with a single backslash, since this is plain text;
        // append_string doubles it for JSON.
        for (size_t k = 0; k < bad; ++k) {
          unsigned char b = static_cast<unsigned char>(s[i + k]);
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        }
        break;
    }
    i += bad;
  }
  return out;
}

namespace {

// float_repr's text of `v` into `out` (room for 32 characters); its length.
size_t float_repr_chars(double v, char* out) {
  // Writes no terminating zero. The longest results are in scientific form: a sign, 17 digits, a
  // point and e-308 make 24 characters, within the 32 promised.
  if (std::isnan(v)) {
    std::memcpy(out, "NaN", 3);
    return 3;
  }
  if (std::isinf(v)) {
    const std::string_view t = v > 0 ? "Infinity" : "-Infinity";
    std::memcpy(out, t.data(), t.size());
    return t.size();
  }
  // Shortest round-trip digits, then laid out as Python prints floats:
  // positional while the decimal exponent is in [-4, 16), else scientific.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  char* p = out;
  size_t pos = 0;
  if (sci[0] == '-') {
    *p++ = '-';
    pos = 1;
  }
  size_t e = sci.find('e');
  char digits[32];
  size_t n = 0;
  // Gathers the significant digits without the point; a shortest round-trip text has at most 17.
  for (size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digits[n++] = sci[i];
  int exp10 = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  // The number of digits standing before the decimal point, zero or negative for small values:
  // 1.25e+01 has digits 125 and decpt 2.
  const int decpt = exp10 + 1;
  auto put = [&p](const char* from, size_t count) {
    std::memcpy(p, from, count);
    p += count;
  };
  // So 0.0001 (decpt -3) stays positional while 0.00001 (decpt -4) becomes 1e-05, and 1e16 (decpt
  // 17) becomes 1e+16.
  if (decpt <= -4 || decpt > 16) {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      put(digits + 1, n - 1);
    }
    *p++ = 'e';
    *p++ = exp10 < 0 ? '-' : '+';
    const int a = std::abs(exp10);
    // The exponent has at least two digits, as in 1e-05.
    if (a < 10) *p++ = '0';
    p = std::to_chars(p, p + 4, a).ptr;
  } else if (decpt <= 0) {
    put("0.", 2);
    // Zeros between the point and the first digit: 0.0015 has digits 15 and decpt -2, so two zeros
    // go in.
    for (int i = 0; i < -decpt; ++i) *p++ = '0';
    put(digits, n);
  } else if (static_cast<size_t>(decpt) >= n) {
    // A whole number: 1500 has digits 15 and decpt 4, so it is padded to 1500 and ends in .0. That
    // ending makes the readers below take it as a real again, not an integer.
    put(digits, n);
    for (size_t i = n; i < static_cast<size_t>(decpt); ++i) *p++ = '0';
    put(".0", 2);
  } else {
    // The point falls among the digits: 125 with decpt 2 gives 12.5.
    put(digits, static_cast<size_t>(decpt));
    *p++ = '.';
    put(digits + decpt, n - static_cast<size_t>(decpt));
  }
  return static_cast<size_t>(p - out);
}

void append_float_repr(std::string& out, double v) {
  char buf[32];
  out.append(buf, float_repr_chars(v, buf));
}

void append_document_real(std::string& out, double v) {
  thread_local struct {
    uint64_t bits = 0;
    size_t size = 0;  // 0 until a real is written
    char text[32];
  } last;
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  // Bits are compared, not values: 0.0 equals -0.0 but prints differently, and NaN does not equal
  // itself. `size` marks an empty cache because bits of 0 are those of a real 0.0.
  if (last.size == 0 || last.bits != bits) {
    last.size = float_repr_chars(v, last.text);
    last.bits = bits;
  }
  out.append(last.text, last.size);
}

}  // namespace

std::string float_repr(double v) {
  std::string out;
  append_float_repr(out, v);
  return out;
}

namespace {

// Separators given in the options win. Otherwise the item separator loses its trailing blank when
// indenting, as a line break follows it.
std::pair<std::string, std::string> separators(const DumpOptions& o) {
  if (o.separators) return *o.separators;
  return {o.indent ? "," : ", ", ": "};
}

}  // namespace

std::string dumps(const Json& value, const DumpOptions& options) {
  auto [item_sep, key_sep] = separators(options);
  std::string out;
  Dumper{options, item_sep, key_sep, out}.value(value, 0);
  return out;
}

// `leads_` holds the item separator followed, when indenting, by a line break and kMaxPad blanks.
// lead() can then return a slice of it for the usual depths without building a string.
JsonWriter::JsonWriter(const DumpOptions& options) : o_(options) {
  std::tie(item_sep_, key_sep_) = separators(o_);
  leads_ = item_sep_;
  if (o_.indent) leads_.append(kLineBreak.data(), kLineBreak.size());
  filled_.reserve(16);
}

// Returns what must precede the next key or value, and changes state in doing so: it uses up
// `after_key_` and marks the container as filled. Call it once per item and write the result
// before the next call, because the view points into a member string.
std::string_view JsonWriter::lead() {
  // Nothing after a key or at the top; else the separator if the container
  // has items, and the line break and pad when indenting.
  const bool opening = !after_key_ && !filled_.empty();
  after_key_ = false;
  if (!opening) return {};
  // The first item skips the separator. With "," and an indent of 2, two containers deep, the
  // first gets a line break and 4 blanks, later ones a comma before that. This must be read before
  // the mark is set below.
  const size_t from = filled_.back() ? 0 : item_sep_.size();
  filled_.back() = true;
  if (!o_.indent) return std::string_view(leads_).substr(from, item_sep_.size() - from);
  const size_t pad = static_cast<size_t>(*o_.indent) * filled_.size();
  if (pad <= kMaxPad)
    return std::string_view(leads_).substr(from, item_sep_.size() - from + 1 + pad);
  // Deeper than the ready-made blanks reach. The assign takes the separator from position `from`
  // on, which is nothing for a first item.
  deep_lead_.assign(item_sep_, from);
  append_line_break(deep_lead_, pad);
  return deep_lead_;
}

void JsonWriter::item() { out_ += lead(); }

// The lead belongs to the surrounding container, so item() must run before the push. An empty
// container counts toward the limit here, since its contents are not yet known.
JsonWriter& JsonWriter::open(char bracket) {
  item();
  if (filled_.size() >= static_cast<size_t>(kMaxDepth))
    throw ValueError("JSON value nested too deeply");
  out_ += bracket;
  filled_.push_back(false);
  return *this;
}

// Needs an open container, and the caller must pair each end with its own begin. The pop comes
// before the line break so that the bracket lines up with the outer level; an empty container
// closes on the same line.
JsonWriter& JsonWriter::close(char bracket) {
  const bool filled = filled_.back();
  filled_.pop_back();
  if (filled && o_.indent)
    append_line_break(out_, static_cast<size_t>(*o_.indent) * filled_.size());
  out_ += bracket;
  return *this;
}

JsonWriter& JsonWriter::begin_object() { return open('{'); }
JsonWriter& JsonWriter::end_object() { return close('}'); }
JsonWriter& JsonWriter::begin_array() { return open('['); }
JsonWriter& JsonWriter::end_array() { return close(']'); }

// Setting `after_key_` makes the next lead() empty, so the value follows its key directly.
JsonWriter& JsonWriter::key(std::string_view name) {
  const std::string_view l = lead();
  if (!append_plain_item(out_, l, name, key_sep_)) {
    out_ += l;
    append_string(out_, name, o_);
    out_ += key_sep_;
  }
  after_key_ = true;
  return *this;
}

// Escapes the name and adds the key separator ahead of time, for keys written many times. The text
// depends on this writer's options and separators, and holds no lead, so it fits any depth.
JsonWriter::Key JsonWriter::make_key(std::string_view name) const {
  Key k;
  append_string(k.text_, name, o_);
  k.text_ += key_sep_;
  return k;
}

JsonWriter& JsonWriter::key(const Key& k) {
  const std::string_view l = lead();
  if (l.size() + k.text_.size() <= platform::Pieces::kRoom) {
    platform::Pieces().add(l).add(k.text_).append_to(out_);
  } else {
    out_ += l;
    out_ += k.text_;
  }
  after_key_ = true;
  return *this;
}

// Passing the current depth makes nested lines indent, and the depth limit count, as parts of the
// whole document.
JsonWriter& JsonWriter::value(const Json& v) {
  item();
  Dumper{o_, item_sep_, key_sep_, out_}.value(v, static_cast<int>(filled_.size()));
  return *this;
}

// Renders `v` as value() would at this depth, but without a lead and without touching the writer's
// state. The result suits value_text at the same depth; reusing `text` saves allocations.
void JsonWriter::text_here(const Json& v, std::string& text) const {
  text.clear();
  Dumper{o_, item_sep_, key_sep_, text}.value(v, static_cast<int>(filled_.size()));
}

// Adds the lead and then the text as it stands, with no escaping or checking: it must be one
// complete JSON value laid out for this depth.
JsonWriter& JsonWriter::value_text(std::string_view text) {
  item();
  out_ += text;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  const std::string_view l = lead();
  if (append_plain_item(out_, l, text, {})) return *this;
  out_ += l;
  append_string(out_, text, o_);
  return *this;
}

// Bytes are written as a string, under the same UTF-8 rules as text.
JsonWriter& JsonWriter::value(BytesView bytes) { return value(bytes.as_chars()); }

JsonWriter& JsonWriter::value(bool b) {
  item();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(int64_t v) {
  item();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::value(uint64_t v) {
  item();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::value(double v) {
  item();
  append_document_real(out_, v);
  return *this;
}

JsonWriter& JsonWriter::value(std::nullptr_t) {
  item();
  out_ += "null";
  return *this;
}

Json bytes_to_unicode(bool lenient, const Json& value) { return convert(lenient, value, 0); }

namespace {

// True means both values dump to the same text under the same options. False proves nothing: a
// signed 1 and an unsigned 1 differ in type yet print alike, and values at the depth limit are not
// compared.
bool same_text_within(const Json& a, const Json& b, int level) {
  if (a.type() != b.type() || level >= kMaxDepth) return false;
  switch (a.type()) {
    case Json::value_t::number_float:
      // Bits, so 0.0 and -0.0 differ, as their texts do, while a NaN matches an identical NaN.
      return std::bit_cast<uint64_t>(a.get<double>()) == std::bit_cast<uint64_t>(b.get<double>());
    case Json::value_t::binary:
      return binary_chars(a.get_binary()) == binary_chars(b.get_binary());
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!same_text_within(a[i], b[i], level + 1)) return false;
      return true;
    }
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      // Members are compared in order, because an unsorted dump shows that order. The equal sizes
      // tested above keep `j` in range.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same_text_within(i->second, j->second, level + 1))
          return false;
      return true;
    }
    default:  // null, boolean, integers and text
      return a == b;
  }
}

}  // namespace

bool same_text(const Json& a, const Json& b) { return same_text_within(a, b, 0); }

namespace {

// Builds the value as the library's own reader does, except that an integer
// literal too long for 64 bits is refused instead of read as a float.
class ExactIntegers : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using json_sax_dom_parser::json_sax_dom_parser;

  // The library reports an integer beyond 64 bits through this call, with its source text in
  // `literal`. The lack of a point or exponent tells it from a true real.
  bool number_float(Json::number_float_t v, const std::string& literal) {
    if (literal.find_first_of(".eE") == std::string::npos) {
      throw JSONDecodeError("integer " + literal + " does not fit 64 bits");
    }
    return json_sax_dom_parser::number_float(v, literal);
  }
};

// A reader for the JSON the system writes and reads back most: ASCII
// outside strings, nesting within kFastDepth levels, integers of at most 18
// digits. It builds the very value the library's parser builds (the same
// types, a repeated key keeping its first place and its last value) and
// gives up, returning false, at anything else: that text then goes to the
// library's parser, with its checks and its error messages.
class FastReader {
 public:
  explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
    members_.reserve(8);
  }

  // True only if one value and the blanks around it use up the whole text. After false, `out` may
  // be half built and the reader is spent, so both are to be dropped.
  bool read(Json& out) {
    skip_blanks();
    if (!value(out, 0)) return false;
    skip_blanks();
    return p_ == end_;
  }

 private:
  static constexpr int kFastDepth = 64;

  void skip_blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  std::string_view rest() const { return {p_, static_cast<size_t>(end_ - p_)}; }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  // Expects blanks to be skipped already and p_ at the value's first character. `out` may be set
  // before the rest is checked, so it counts only when the result is true.
  bool value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(Json& out, int depth) {
    if (depth >= kFastDepth) return false;
    ++p_;
    // The members are gathered on a stack shared by all levels, then moved
    // into the object at its exact size.
    const size_t first = members_.size();
    skip_blanks();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out = Json(Json::value_t::object);
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_blanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_blanks();
      // Read into a local, not into `members_`, because a nested object pushes onto that same
      // vector and may move its storage.
      Json item;
      if (!value(item, depth + 1)) return false;
      // The search starts at `first`, so equal keys of enclosing objects are ignored.
      // {"a":1,"b":2,"a":3} ends as a = 3, then b = 2.
      auto same = std::find_if(members_.begin() + static_cast<ptrdiff_t>(first), members_.end(),
                               [&key](const auto& m) { return m.first == key; });
      if (same != members_.end()) {
        same->second = std::move(item);
      } else {
        members_.emplace_back(std::move(key), std::move(item));
      }
      skip_blanks();
      if (p_ == end_) return false;
      if (*p_ == '}') break;
      if (*p_ != ',') return false;
      ++p_;
      // The top of the loop demands a quote mark next, so a comma before the closing brace is
      // refused.
      skip_blanks();
    }
    ++p_;
    out = Json(Json::value_t::object);
    auto& object = out.get_ref<Json::object_t&>();
    object.reserve(members_.size() - first);
    for (size_t i = first; i < members_.size(); ++i)
      object.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
    // Drops this object's moved-out entries and leaves those of the enclosing objects in place.
    members_.resize(first);
    return true;
  }

  bool array(Json& out, int depth) {
    if (depth >= kFastDepth) return false;
    ++p_;
    out = Json(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    skip_blanks();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      // The slot is made first and filled in place. Nested values grow other vectors, so the
      // reference to it holds while they are read.
      items.emplace_back();
      if (!value(items.back(), depth + 1)) return false;
      skip_blanks();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_blanks();
    }
  }

  // A string at p_ (its opening quote) into `out`.
  bool string(std::string& out) {
    // The loop alternates between copying a run of plain characters in one go and dealing with the
    // single character that ended it.
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        const size_t n = decode_json_escape(rest(), 0, out);
        if (n == 0) return false;
        p_ += n;
      } else if (c == 0x7F) {
        out += '\x7f';
        ++p_;
      } else {
        // Well-formed UTF-8 goes in as it is; a control character or a
        // bad sequence is the library's to refuse.
        uint32_t cp;
        size_t bad;
        // Below 0x80, what is left here is a control character, since the quote, the backslash and
        // 0x7F were handled above.
        const size_t n = c < 0x80 ? 0 : decode_utf8_one(rest(), 0, cp, bad);
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
      }
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // The real number from `start` to p_ (its integer part ending at
  // `int_end`) when its digits make an integer below 2^53 and its scale is
  // a power of ten up to 10^22: both are exact doubles, so one product or
  // quotient is the correctly rounded value, as the full conversion gives.
  bool exact_real(const char* start, const char* int_end, double& out) const {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const bool negative = *start == '-';
    const char* q = start + (negative ? 1 : 0);
    uint64_t m = 0;
    int digits = 0, scale = 0;
    // With -12.50, m becomes 1250 and scale -2, and 1250 / 100 gives 12.5 before the sign. With
    // 1.5e3, m is 15 and scale -1 + 3 = 2.
    for (; q != int_end; ++q, ++digits) m = m * 10 + static_cast<uint64_t>(*q - '0');
    if (q != p_ && *q == '.') {
      for (++q; q != p_ && digit(*q); ++q, ++digits, --scale)
        m = m * 10 + static_cast<uint64_t>(*q - '0');
    }
    // Up to 19 digits fit in 64 bits, so the digit count also catches an `m` that wrapped around.
    if (digits > 19 || m > (uint64_t{1} << 53)) return false;
    if (q != p_) {  // the exponent
      ++q;
      const bool down = *q == '-';
      if (*q == '-' || *q == '+') ++q;
      int e = 0;
      for (; q != p_; ++q) {
        e = e * 10 + (*q - '0');
        // Stops long before `e` could overflow an int; such a scale would be refused below in any
        // case.
        if (e > 1000) return false;
      }
      scale += down ? -e : e;
    }
    if (scale < -22 || scale > 22) return false;
    double v = static_cast<double>(m);
    // A negative scale divides, because 10^22 is an exact double but 10^-22 is not. The sign is
    // applied last, which keeps -0.0.
    v = scale < 0 ? v / kPowers[-scale] : v * kPowers[scale];
    out = negative ? -v : v;
    return true;
  }

  bool number(Json& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    // A leading zero stands alone: for 012 the number ends after the 0, and the caller then finds
    // a 1 where a comma, a bracket or the end should be.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    const char* int_end = p_;
    bool real = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
      real = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
      real = true;
    }
    if (real) {
      double d;
      if (!exact_real(start, int_end, d)) {
        // The full conversion, for reals with too many digits or too large a scale. One out of
        // range, such as 1e400, is left to the library to judge.
        const auto [ptr, ec] = std::from_chars(start, p_, d, std::chars_format::general);
        if (ec != std::errc() || ptr != p_ || !std::isfinite(d)) return false;
      }
      out = d;
      return true;
    }
    const char* digits = start + (negative ? 1 : 0);
    // 18 digits fit both 64-bit types, so the loop below and the negation cannot overflow. Longer
    // integers, some of which still fit, go to the library.
    if (int_end - digits > 18) return false;
    uint64_t v = 0;
    for (const char* q = digits; q != int_end; ++q) v = v * 10 + static_cast<uint64_t>(*q - '0');
    if (negative) {
      // Negative integers are stored signed and the rest unsigned, as the library does. The choice
      // matters because same_text compares types.
      out = -static_cast<int64_t>(v);
    } else {
      out = v;
    }
    return true;
  }

  // The next unread character. The text is not copied, so it must outlive the reader.
  const char* p_;
  const char* end_;
  // Finished members of the objects still being read, outermost first.
  std::vector<std::pair<std::string, Json>> members_;
};

}  // namespace

Json loads(std::string_view text) {
  if (Json value; FastReader(text).read(value)) return value;
  // Checked before the library builds anything; the fast reader has its own limit in kFastDepth.
  if (nesting_depth(text) > kMaxDepth) throw JSONDecodeError("JSON text nested too deeply");
  try {
    Json value;
    ExactIntegers sax(value);
    Json::sax_parse(text, &sax);
    return value;
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    // `what` points into the exception's own message, so it is copied into a string before the
    // handler ends.
    if (what.starts_with('[')) {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    throw JSONDecodeError(std::string(what));
  }
}

// Reads the stream to its end, so it must hold a single JSON value.
Json load(std::istream& in) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return loads(text);
}

}  // namespace platform::structlog
