// What an upload helper and its clients share: the three remote interfaces
// with their wire names, the protocol keys of their version maps, and the
// results record a helper hands back by value.
//
//   // client side
//   Value r = co_await helper->call_remote("upload_chk", storage_index);
//   if (r[1].is_none()) results = HelperUploadResults::from_value(r[0]);
//   else results = HelperUploadResults::from_value(
//            co_await r[1].as_remote()->call_remote("upload", reader));
//
// A reader is a Referenceable serving RIEncryptedUploadable() that the
// client passes to `upload`; the helper pulls the ciphertext through it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "orvanta/base.h"
#include "orvanta/storage_schema.h"
#include "orvanta/uri.h"
#include "platform/rpc/value.h"

namespace platform::rpc {
class RemoteInterface;
}

namespace orvanta::immutable {

// Key of the helper's version map; a client uses a helper only when the
// key is there (its value is an empty map).
inline constexpr std::string_view HELPER_PROTOCOL_V1 = "https://protocols.quarn-vesk.org/helper/v1";
// Key of an upload helper's version map.
inline constexpr std::string_view CHK_UPLOAD_HELPER_PROTOCOL_V1 =
    "https://protocols.quarn-vesk.org/chk-upload-helper/v1";
// The other key of both version maps: the node's version string.
inline constexpr std::string_view APPLICATION_VERSION_KEY = "application-version";

// The type name HelperUploadResults travels under.
inline constexpr std::string_view HELPER_UPLOAD_RESULTS_TYPE =
    "upload-results.helper.quarn-vesk.org";

// Served by a helper node:
//   get_version () -> {bytes: any}
//   upload_chk (storage_index: exactly 16 bytes)
//       -> (results record or none, RICHKUploadHelper reference or none)
// With a reference, the file must be uploaded through it; without one the
// file is already in the grid and the record says where.
const platform::rpc::RemoteInterface& RIHelper();
// One upload in progress on the helper, shared by every client uploading
// the same storage index:
//   get_version () -> {bytes: any}
//   upload (reader: RIEncryptedUploadable reference) -> results record
const platform::rpc::RemoteInterface& RICHKUploadHelper();
// Served by the client for the helper to pull ciphertext:
//   get_size () -> integer in [0, 2^63)
//   get_all_encoding_parameters () -> (k, happy, n, segment size)
//   read_encrypted (offset, length) -> [bytes]
//   close () -> none
const platform::rpc::RemoteInterface& RIEncryptedUploadable();

// What a helper reports of one upload. Unset values are none on the wire;
// the maps start empty. `uri` is never set by a helper: the client makes
// the capability itself.
struct HelperUploadResults {
  // Seconds, by name.
  std::map<std::string, double> timings;
  // Share number to the ids of the servers holding it.
  std::map<ShareNum, std::set<Bytes>> sharemap;
  // Server id to the share numbers it holds.
  std::map<Bytes, std::set<ShareNum>> servermap;
  std::optional<uint64_t> file_size;
  std::optional<uint64_t> ciphertext_fetched;
  std::optional<Bytes> uri;
  std::optional<int> preexisting_shares;
  std::optional<int> pushed_shares;
  // Set by the helper: the hash of the packed extension block, the block's
  // map and the printed verify capability.
  std::optional<Bytes> uri_extension_hash;
  std::optional<ExtensionMap> uri_extension_data;
  std::optional<Bytes> verifycapstr;

  platform::rpc::Value to_value() const;
  // The record in `v`. A sharemap whose values are not sets of server ids
  // (an older helper's text) is taken as empty. ValueError for anything
  // else that is not a well-formed record of this type.
  static HelperUploadResults from_value(const platform::rpc::Value& v);

  friend bool operator==(const HelperUploadResults&, const HelperUploadResults&) = default;
};

}  // namespace orvanta::immutable
