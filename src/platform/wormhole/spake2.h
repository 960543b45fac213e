// SPAKE2 in its symmetric form over the Ed25519 group: two parties that know
// the same password derive the same 32-byte key, and a party with another
// password learns nothing it could test offline.
//
//   Spake2Symmetric a(code, appid), b(code, appid);
//   Bytes ma = a.start(), mb = b.start();   // exchanged over the relay
//   a.finish(mb) == b.finish(ma)            // the shared key
//
// Messages are the side byte "S" and a 32-byte group element. The password
// becomes a scalar by HKDF-SHA256 (info "SPAKE2 pw", 48 bytes, big-endian,
// reduced mod the group order); the blinding element S is derived from the
// seed "symmetric" by trying successive y coordinates and clearing the
// cofactor. The key is SHA-256 over SHA-256(password), SHA-256(identity),
// the two elements in sorted order and the shared element.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/base/bytes.h"

namespace platform::wormhole {

class Spake2Symmetric {
 public:
  // Random bytes of the given length; tests pass a fixed source.
  using Entropy = std::function<Bytes(size_t)>;

  Spake2Symmetric(BytesView password, BytesView id_symmetric, Entropy entropy = {});

  // The outbound message (33 bytes). Call once.
  Bytes start();
  // The shared key from the peer's message. Throws ProtocolError for a
  // message that is not one side byte "S" and a valid element of the group,
  // or that reflects our own message.
  Bytes finish(BytesView inbound);

  // The blinding element S (for checks against other implementations).
  static Bytes blinding_element();

 private:
  Bytes password_;
  Bytes id_;
  Entropy entropy_;
  Bytes pw_scalar_;  // 32 bytes, little-endian, < group order
  Bytes xy_scalar_;  // our secret scalar
  Bytes outbound_;   // our element, without the side byte
};

// HKDF-SHA256 with an empty salt.
Bytes hkdf_sha256(BytesView ikm, BytesView info, size_t length);

// Makes libsodium usable; cheap after the first call.
void ensure_sodium();

}  // namespace platform::wormhole
