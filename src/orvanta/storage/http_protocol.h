// What the HTTP storage server and client both speak: header names and
// texts, the per-request secrets, path elements, byte-range headers and the
// CDDL schemas of every CBOR body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/storage_schema.h"
#include "platform/cbor/value.h"
#include "platform/cddl/schema.h"

namespace orvanta::storage::http {

inline constexpr std::string_view CBOR_MIME_TYPE = "application/cbor";
inline constexpr std::string_view SHARE_DATA_MIME_TYPE = "application/octet-stream";
inline constexpr std::string_view SECRETS_HEADER = "X-Quarn-Authorization";
inline constexpr std::string_view AUTHORIZATION_SCHEME = "Quarn-Vesk";
inline constexpr std::string_view API_ROOT = "/storage/v1";

// The kinds of per-request secret, in the order a client sends them.
enum class SecretKind { lease_renew, lease_cancel, upload, write_enabler };
inline constexpr SecretKind ALL_SECRET_KINDS[] = {SecretKind::lease_renew, SecretKind::lease_cancel,
                                                  SecretKind::upload, SecretKind::write_enabler};
// "lease-renew-secret", "lease-cancel-secret", "upload-secret", "write-enabler".
std::string_view secret_kind_name(SecretKind kind);
std::optional<SecretKind> parse_secret_kind(std::string_view name);

// The value of the Authorization header for a swissnum: the scheme, a
// blank and the standard base64 of the swissnum.
std::string authorization_value(BytesView swissnum);
// An X-Quarn-Authorization value: the kind, a blank, the standard base64.
std::string secret_header_value(SecretKind kind, BytesView secret);

// A storage index in a path: 26 characters of lower-case base32 that decode
// canonically to 16 bytes.
bool is_storage_index_text(std::string_view text);
// A share number in a path: unsigned decimal, 0 to 255.
std::optional<int> parse_share_number(std::string_view text);
// A set of share numbers as requests and answers carry it (CBOR tag 258).
platform::cbor::Value share_set(const std::vector<ShareNum>& numbers);

// A range of bytes, both ends included.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t length() const { return last - first + 1; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
// "bytes=<first>-<last>": one range with both ends given, first <= last;
// nullopt for anything else (open ends, suffixes, several ranges).
std::optional<ByteRange> parse_range_header(std::string_view value);
std::string range_header(ByteRange range);
// "bytes <first>-<last>/<total or *>"; nullopt for anything else.
std::optional<ByteRange> parse_content_range(std::string_view value);
// "bytes <first>-<last>/*".
std::string content_range(ByteRange range);

// Whether the best type (highest quality, the first among equals) that an
// Accept header value names is application/cbor. No header counts as yes.
bool accepts_cbor(std::optional<std::string_view> accept);

// The CDDL schemas of the bodies: requests (server side) and answers
// (client side).
struct Schemas {
  platform::cddl::Schema allocate_buckets;
  platform::cddl::Schema advise_corrupt_share;
  platform::cddl::Schema mutable_read_test_write;
  platform::cddl::Schema get_version_answer;
  platform::cddl::Schema allocate_buckets_answer;
  platform::cddl::Schema immutable_write_answer;
  platform::cddl::Schema list_shares_answer;
  platform::cddl::Schema read_test_write_answer;
};
const Schemas& schemas();

}  // namespace orvanta::storage::http
