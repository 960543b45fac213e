#include "orvanta/util/jsonutil.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <istream>
#include <iterator>
#include <limits>

namespace orvanta::util::jsonutil {

namespace sl = platform::structlog;

Json bytes_to_unicode(bool lenient, const Json& value) {
  return sl::bytes_to_unicode(lenient, value);
}

std::string dumps(const Json& value, bool lenient, DumpOptions options) {
  // The dumper decodes byte strings as it writes, with the same rule as
  // bytes_to_unicode, so no converted copy is needed.
  options.lenient = lenient;
  return sl::dumps(value, options);
}

Bytes dumps_bytes(const Json& value, bool lenient, DumpOptions options) {
  return Bytes(dumps(value, lenient, std::move(options)));
}

namespace {

// What stands in for a non-finite real while the plain parser reads the
// text: a string holding a random marker that does not occur in the text.
struct NonFinite {
  std::string nan, inf, neg_inf;
  bool used = false;
};

std::string random_marker(std::string_view text) {
  for (;;) {
    unsigned char rnd[16];
    if (RAND_bytes(rnd, sizeof rnd) != 1) throw RuntimeError("no random bytes");
    std::string m = "nonfinite-";
    for (unsigned char c : rnd) m += fmt::format("{:02x}", c);
    if (text.find(m) == std::string_view::npos) return m;
  }
}

// An integer literal (an optional "-" and digits) within int64 or uint64.
bool fits_64_bits(std::string_view literal) {
  const char* end = literal.data() + literal.size();
  if (literal.starts_with('-')) {
    int64_t v;
    auto [p, ec] = std::from_chars(literal.data(), end, v);
    return ec == std::errc() && p == end;
  }
  uint64_t v;
  auto [p, ec] = std::from_chars(literal.data(), end, v);
  return ec == std::errc() && p == end;
}

// The text with each bare NaN, Infinity and -Infinity (outside strings)
// replaced by its marker string; integers too long for 64 bits refused.
std::string prepare(std::string_view text, NonFinite& nf) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    std::string_view rest = text.substr(i);
    const std::pair<std::string_view, std::string*> words[] = {
        {"NaN", &nf.nan}, {"Infinity", &nf.inf}, {"-Infinity", &nf.neg_inf}};
    bool replaced = false;
    for (const auto& [word, marker] : words) {
      if (rest.starts_with(word)) {
        if (!nf.used) {
          std::string m = random_marker(text);
          nf.nan = m + "n";
          nf.inf = m + "p";
          nf.neg_inf = m + "m";
          nf.used = true;
        }
        out += '"' + *marker + '"';
        i += word.size();
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i + (c == '-' ? 1 : 0);
      size_t digits = j;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      bool integer = j == text.size() || (text[j] != '.' && text[j] != 'e' && text[j] != 'E');
      if (integer && j > digits && !fits_64_bits(text.substr(i, j - i)))
        throw JSONDecodeError(
            fmt::format("integer {} does not fit 64 bits", text.substr(i, j - i)));
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

void restore(Json& v, const NonFinite& nf) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (s == nf.nan) {
      v = std::numeric_limits<double>::quiet_NaN();
    } else if (s == nf.inf) {
      v = inf;
    } else if (s == nf.neg_inf) {
      v = -inf;
    }
  } else if (v.is_structured()) {
    for (auto& item : v) restore(item, nf);
  }
}

// Whether the text may hold a bare non-finite literal or an integer too
// long for 64 bits: only then does it need prepare().
bool needs_preparing(std::string_view text) {
  size_t digits = 0;
  for (char c : text) {
    if (c == 'N' || c == 'I') return true;
    digits = c >= '0' && c <= '9' ? digits + 1 : 0;
    if (digits > 18) return true;
  }
  return false;
}

}  // namespace

Json loads(std::string_view text) {
  if (!needs_preparing(text)) return sl::loads(text);
  NonFinite nf;
  std::string prepared = prepare(text, nf);
  Json v = sl::loads(prepared);
  if (nf.used) restore(v, nf);
  return v;
}

Json loads(BytesView bytes) { return loads(bytes.as_chars()); }

Json load(std::istream& in) {
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return loads(text);
}

}  // namespace orvanta::util::jsonutil
