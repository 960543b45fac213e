/*
 * Decodes a server's CBOR version map into typed fields, leaving an entry that is missing or of
 * the wrong type as unknown instead of failing. The default IServer getter runs get_version()
 * through the same decoding.
 */
#include "orvanta/interfaces_storage.h"

#include <string_view>

namespace orvanta {

namespace {

using platform::cbor::Value;

// A map entry under a byte-string or a text key; none when `map` is no map.
const Value* find_key(const Value& map, std::string_view key) {
  if (!map.is_map()) return nullptr;
  // The byte-string form wins when the map holds both.
  if (const Value* v = map.find(Value(Bytes(key)))) return v;
  return map.find(key);
}

std::optional<ShareSizeLimit> size_limit(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint()) return ShareSizeLimit{v->as_uint()};
  // A limit without a number admits every size, whereas the nullopt below makes the server take no
  // immutable share.
  if (v->is_tag(2) && v->tag_content().is_bytes()) return ShareSizeLimit{};
  return std::nullopt;
}

}  // namespace

ServerVersion ServerVersion::from(const VersionMessage& version) {
  ServerVersion out;
  if (const Value* app = find_key(version, "application-version")) {
    if (app->is_bytes()) out.application_version = std::string(app->as_bytes().as_chars());
    if (app->is_text()) out.application_version = std::string(app->as_text());
  }
  const Value* v1 = find_key(version, storage::STORAGE_PROTOCOL_V1);
  // An application version read above is kept; the limits stay unset.
  if (v1 == nullptr || !v1->is_map()) return out;
  const Value* immutable_limit = find_key(*v1, "maximum-immutable-share-size");
  out.maximum_immutable_share_size = size_limit(immutable_limit);
  out.maximum_mutable_share_size = size_limit(find_key(*v1, "maximum-mutable-share-size"));
  const Value* overrun = find_key(*v1, "tolerates-immutable-read-overrun");
  out.tolerates_immutable_read_overrun = overrun && overrun->is_bool() && overrun->as_bool();
  // Order matters: space 800 with limit 5000 gives 800, no integer space gives 5000, and a bignum
  // limit gives no figure.
  for (const Value* space : {find_key(*v1, "available-space"), immutable_limit}) {
    if (space && space->is_uint()) {
      out.available_space = space->as_uint();
      break;
    }
  }
  return out;
}

ServerVersion IServer::get_server_version() const {
  auto version = get_version();
  return version ? ServerVersion::from(*version) : ServerVersion{};
}

}  // namespace orvanta
