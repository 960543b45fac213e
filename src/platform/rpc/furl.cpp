/*
 * Takes reference URLs apart and joins them again, and interprets single connection hints.
 * parse_furl checks hints only for their characters; whether one names a usable TCP place is
 * decided by parse_tcp_hint, which needs the explicit "tcp:" that normalize_hint adds. A malformed
 * URL throws, while a hint that is not valid TCP is an ordinary nullopt.
 */
#include "platform/rpc/furl.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <charconv>

#include "platform/rpc/base32.h"
#include "platform/rpc/errors.h"

namespace platform::rpc {

namespace {

constexpr size_t kTubIdLength = 32;

bool is_base32_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

bool is_swissnum_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Printable ASCII without the characters that delimit the URL's parts.
bool is_hint_char(char c) { return c > 0x20 && c < 0x7f && c != '/' && c != '@' && c != ','; }

std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops without an error at the first non-digit, so the end pointer must be compared
  // too: "80x" would otherwise pass as port 80.
  if (ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

bool all_digits(std::string_view s) {
  // Without this, "host:" would count as a host with a port.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string Furl::to_string() const {
  std::string out = "pb://" + tub_id + "@";
  for (size_t i = 0; i < hints.size(); ++i) {
    if (i) out += ',';
    out += hints[i];
  }
  return out + "/" + swissnum;
}

Furl parse_furl(std::string_view text) {
  if (text.size() > kMaxFurlLength)
    throw BadFurlError(
        fmt::format("reference URL of {} bytes, longer than {}", text.size(), kMaxFurlLength));
  if (!text.starts_with("pb://")) throw BadFurlError("reference URL does not begin with pb://");
  std::string_view rest = text.substr(5);
  size_t at = rest.find('@');
  if (at == std::string_view::npos) throw BadFurlError("reference URL without '@'");
  Furl furl;
  std::string_view tub = rest.substr(0, at);
  if (tub.size() != kTubIdLength) throw BadFurlError("reference URL with a malformed tub id");
  for (char c : tub) {
    // Lowering comes before the alphabet check, so both spellings of a tub id give equal Furl
    // values.
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!is_base32_char(l)) throw BadFurlError("reference URL with a malformed tub id");
    furl.tub_id += l;
  }
  rest = rest.substr(at + 1);
  // The first '/' ends the location; a second one falls into the swissnum, whose alphabet refuses
  // it.
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) throw BadFurlError("reference URL without a swissnum");
  std::string_view location = rest.substr(0, slash);
  std::string_view swiss = rest.substr(slash + 1);
  if (swiss.empty()) throw BadFurlError("reference URL without a swissnum");
  for (char c : swiss)
    if (!is_swissnum_char(c)) throw BadFurlError("reference URL with a malformed swissnum");
  size_t start = 0;
  // An empty location means no hints. `start` may equal the size after a trailing comma, so "a,"
  // yields an empty second hint and is refused.
  while (start <= location.size() && !location.empty()) {
    size_t comma = location.find(',', start);
    std::string_view hint = location.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (hint.empty()) throw BadFurlError("reference URL with an empty connection hint");
    for (char c : hint)
      if (!is_hint_char(c)) throw BadFurlError("reference URL with a malformed connection hint");
    furl.hints.emplace_back(hint);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  furl.swissnum = std::string(swiss);
  return furl;
}

std::string swissnum_of(std::string_view furl) { return parse_furl(furl).swissnum; }

std::vector<std::string> split_location(std::string_view location) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= location.size()) {
    size_t comma = location.find(',', start);
    size_t end = comma == std::string_view::npos ? location.size() : comma;
    // Empty entries are skipped here, where parse_furl throws: "a,,b" gives "a" and "b".
    if (end > start) out.emplace_back(location.substr(start, end - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string normalize_hint(std::string_view hint) {
  size_t colon = hint.find(':');
  // A bare hint has exactly one colon, with only digits after it. "i2p:abc.i2p" fails on the
  // digits and "tor:abc.onion:80" on the second colon, so both keep their type.
  if (colon != std::string_view::npos && hint.find(':', colon + 1) == std::string_view::npos &&
      all_digits(hint.substr(colon + 1)))
    return "tcp:" + std::string(hint);
  return std::string(hint);
}

std::string hint_type(std::string_view hint) {
  size_t colon = hint.find(':');
  // Without a colon the count is npos, and the whole hint is returned.
  return std::string(hint.substr(0, colon));
}

std::optional<TcpHint> parse_tcp_hint(std::string_view hint) {
  if (!hint.starts_with("tcp:")) return std::nullopt;
  std::string_view rest = hint.substr(4);
  TcpHint out;
  if (rest.starts_with("host=")) {
    // For "host=h.org:port=9" the separator is at 10, so the host is the 5 characters from 5 and
    // the port text starts at 16.
    size_t sep = rest.find(":port=");
    if (sep == std::string_view::npos) return std::nullopt;
    out.host = std::string(rest.substr(5, sep - 5));
    rest = rest.substr(sep + 6);
  } else if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    // A ']' at the very end leaves an empty substring, which differs from ":" and is refused.
    if (close == std::string_view::npos || rest.substr(close + 1, 1) != ":") return std::nullopt;
    out.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 2);
  } else {
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = std::string(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
    // An IPv6 address needs brackets: "fe80::1:80" would split at its last colon, but nothing
    // shows whether the 80 belongs to the address.
    if (out.host.find(':') != std::string::npos) return std::nullopt;
  }
  auto port = parse_port(rest);
  if (out.host.empty() || !port) return std::nullopt;
  out.port = *port;
  return out;
}

std::string new_swissnum() {
  unsigned char buf[20];
  if (RAND_bytes(buf, sizeof buf) != 1) throw RuntimeError("no random bytes for a swissnum");
  // 20 bytes are 160 bits, exactly 32 characters of 5 bits, so no partial character is left over.
  return base32_encode(BytesView(buf, sizeof buf));
}

}  // namespace platform::rpc
