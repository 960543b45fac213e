// Signed announcements from peers: verification fails only with the
// library's error kinds, never reading past the input. The first byte picks
// the mode: 0 splits the rest into (message, signature, key) at NUL bytes;
// otherwise the rest is a message correctly signed by a fixed key, so that
// the JSON and field checks see arbitrary text. An accepted announcement
// survives the replay rule's comparisons with itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvanta/crypto/ed25519.h"
#include "orvanta/introducer/common.h"
#include "orvanta/util/base32.h"

namespace {

using namespace orvanta;
namespace ed25519 = crypto::ed25519;

void require(bool ok) {
  if (!ok) std::abort();
}

const crypto::PrivateKey& fixed_key() {
  static const crypto::PrivateKey k =
      ed25519::signing_keypair_from_string(
          Bytes("priv-v0-aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq"))
          .first;
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  introducer::SignedAnnouncement s;
  if (data[0] == 0) {
    size_t a = rest.find('\0');
    size_t b = a == std::string_view::npos ? a : rest.find('\0', a + 1);
    s.message = Bytes(rest.substr(0, a));
    if (a != std::string_view::npos) s.signature = Bytes(rest.substr(a + 1, b - a - 1));
    if (b != std::string_view::npos) s.key = Bytes(rest.substr(b + 1));
  } else {
    s = introducer::sign_announcement(JsonValue::object(), fixed_key());
    s.message = Bytes(rest);
    s.signature = Bytes("v0-").append(util::b2a(ed25519::sign_data(fixed_key(), s.message)));
  }
  try {
    auto [ann, key_s] = introducer::verify_announcement(s);
    require(ann.is_object() && ann["service-name"].is_string());
    require(introducer::announcements_equal(ann, ann));
    if (introducer::has_integer_seqnum(ann)) require(!introducer::seqnum_greater(ann, ann));
    introducer::describe_announcement(key_s, ann);
    introducer::seqnum_text(ann);
  } catch (const Error&) {
  }
  return 0;
}
