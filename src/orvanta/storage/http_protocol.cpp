/*
 * Turns typed values into header and path texts and back again. The parsers answer malformed text
 * with nullopt or false, and the numeric ones rest on two strict helpers: parse_decimal takes
 * complete digit strings only, and parse_span builds on it, so the ranges they return have first
 * <= last. The only state kept between calls is the schema set, built on the first call of
 * schemas() and constant afterwards.
 */
#include "orvanta/storage/http_protocol.h"

#include <fmt/format.h>

#include <charconv>

#include "orvanta/storage/server.h"
#include "orvanta/util/base32.h"
#include "platform/web/base64.h"
#include "platform/web/http.h"

namespace orvanta::storage::http {
namespace {

using platform::web::trim_blanks;

// A decimal number made only of digits, fitting 64 bits.
std::optional<uint64_t> parse_decimal(std::string_view s) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits; longer texts are refused even
  // when the extra digits are leading zeros.
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is no digit and still reports success, so the end
  // check is what refuses "12x"; twenty nines overflow and fail through ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "<first>-<last>" with both ends, first <= last.
std::optional<ByteRange> parse_span(std::string_view s) {
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = parse_decimal(s.substr(0, dash));
  auto last = parse_decimal(s.substr(dash + 1));
  // Open ends such as "5-" or "-5" leave one side empty, which parse_decimal refuses; "5-5" is a
  // valid span of one byte.
  if (!first || !last || *first > *last) return std::nullopt;
  return ByteRange{*first, *last};
}

}  // namespace

std::string_view secret_kind_name(SecretKind kind) {
  switch (kind) {
    case SecretKind::lease_renew:
      return "lease-renew-secret";
    case SecretKind::lease_cancel:
      return "lease-cancel-secret";
    case SecretKind::upload:
      return "upload-secret";
    case SecretKind::write_enabler:
      return "write-enabler";
  }
  return "";
}

std::optional<SecretKind> parse_secret_kind(std::string_view name) {
  // Goes through secret_kind_name so that both directions share one spelling; a kind left out of
  // ALL_SECRET_KINDS would have a name but not parse.
  for (SecretKind k : ALL_SECRET_KINDS)
    if (secret_kind_name(k) == name) return k;
  return std::nullopt;
}

std::string authorization_value(BytesView swissnum) {
  return fmt::format("{} {}", AUTHORIZATION_SCHEME, platform::web::base64_encode(swissnum));
}

std::string secret_header_value(SecretKind kind, BytesView secret) {
  return fmt::format("{} {}", secret_kind_name(kind), platform::web::base64_encode(secret));
}

bool is_storage_index_text(std::string_view text) {
  // 16 bytes are 128 bits, and 26 characters of five bits hold 130; the two spare bits are why
  // length and alphabet alone don't prove a canonical text.
  if (text.size() != 26) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  return util::is_base32_of_length(text, 16);
}

std::optional<int> parse_share_number(std::string_view text) {
  auto v = parse_decimal(text);
  if (!v || *v > 255) return std::nullopt;
  return static_cast<int>(*v);
}

platform::cbor::Value share_set(const std::vector<ShareNum>& numbers) {
  platform::cbor::Array items;
  for (ShareNum n : numbers) items.emplace_back(n.value());
  return platform::cbor::Value::set(std::move(items));
}

std::optional<ByteRange> parse_range_header(std::string_view value) {
  value = trim_blanks(value);
  if (!value.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = trim_blanks(value.substr(6));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  return parse_span(spec);
}

std::string range_header(ByteRange range) {
  return fmt::format("bytes={}-{}", range.first, range.last);
}

std::optional<ByteRange> parse_content_range(std::string_view value) {
  value = trim_blanks(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  std::string_view rest = trim_blanks(value.substr(6));
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto span = parse_span(rest.substr(0, slash));
  std::string_view total = rest.substr(slash + 1);
  if (!span) return std::nullopt;
  if (total != "*") {
    auto t = parse_decimal(total);
    // The last byte must lie inside the total: "bytes 0-9/10" gives {0, 9}, "bytes 0-9/9" gives
    // nullopt.
    if (!t || span->last >= *t) return std::nullopt;
  }
  return span;
}

std::string content_range(ByteRange range) {
  return fmt::format("bytes {}-{}/*", range.first, range.last);
}

bool accepts_cbor(std::optional<std::string_view> accept) {
  if (!accept) return true;
  // The best entry: highest quality, then the most specific, then the first.
  std::string best;
  double best_q = -1;
  int best_specificity = -1;
  std::string_view rest = *accept;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t semi = entry.find(';');
    std::string_view type = trim_blanks(entry.substr(0, semi));
    if (type.empty()) continue;
    double q = 1;
    std::string_view params =
        semi == std::string_view::npos ? std::string_view() : entry.substr(semi + 1);
    while (!params.empty()) {
      size_t next = params.find(';');
      std::string_view param = trim_blanks(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        std::string number(param.substr(2));
        char* end = nullptr;
        q = std::strtod(number.c_str(), &end);
        // Written as a negated range so that NaN, which strtod accepts, fails too; a malformed
        // quality becomes 0, which drops the entry below.
        if (end == number.c_str() || *end != '\0' || !(q >= 0 && q <= 1)) q = 0;
      }
    }
    if (q <= 0) continue;
    int specificity = type == "*/*" ? 0 : type.ends_with("/*") ? 1 : 2;
    // Strict comparisons keep the earlier entry on a full tie: "text/html, application/cbor"
    // leaves text/html as best, so the answer is no.
    if (q > best_q || (q == best_q && specificity > best_specificity)) {
      best = std::string(type);
      best_q = q;
      best_specificity = specificity;
    }
  }
  return platform::web::iequals(best, CBOR_MIME_TYPE);
}

const Schemas& schemas() {
  static const Schemas s = [] {
    using platform::cddl::Schema;
    // Filled by position, and the members share one type, so schemas listed in another order than
    // the fields of Schemas would still compile. In the version schema the single-quoted keys are
    // byte strings, fmt turns the doubled braces into single ones, and unsigned admits tag 2 big
    // numbers where uint would not.
    return Schemas{
        Schema::parse(R"(
request = {
  "share-numbers": #6.258([0*256 share_number]),
  "allocated-size": uint
}
share_number = 0..255
)"),
        Schema::parse(R"(
request = {
  "reason": tstr .size (1..32765)
}
)"),
        Schema::parse(R"(
request = {
  "test-write-vectors": {
    0*256 share_number => {
      "test": [0*30 {"offset": uint, "size": uint, "specimen": bstr}],
      "write": [* {"offset": uint, "data": bstr}],
      "new-length": uint / null
    }
  },
  "read-vector": [0*30 {"offset": uint, "size": uint}]
}
share_number = 0..255
)"),
        Schema::parse(fmt::format(R"(
response = {{
  '{}' => {{
    'maximum-immutable-share-size' => unsigned,
    'maximum-mutable-share-size' => unsigned,
    'available-space' => unsigned
  }},
  'application-version' => bstr
}}
)",
                                  STORAGE_PROTOCOL_V1)),
        Schema::parse(R"(
response = {
  "already-have": #6.258([0*256 uint]),
  "allocated": #6.258([0*256 uint])
}
)"),
        Schema::parse(R"(
response = {
  "required": [* {"begin": uint, "end": uint}]
}
)"),
        Schema::parse(R"(
response = #6.258([0*256 uint])
)"),
        Schema::parse(R"(
response = {
  "success": bool,
  "data": {0*256 share_number => [* bstr]}
}
share_number = uint
)"),
    };
  }();
  return s;
}

}  // namespace orvanta::storage::http
