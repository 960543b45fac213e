/*
 * Derives a separate key for each side and phase from the shared key, and seals or opens message
 * bodies under such a key. The two ends agree through the layout alone: encrypt_data puts the
 * nonce in front of the tag and ciphertext, and decrypt_data reads it back from there. No state is
 * kept between calls.
 */
#include "platform/wormhole/keys.h"

#include <openssl/sha.h>
#include <sodium.h>

#include "platform/base/error.h"
#include "platform/wormhole/errors.h"
#include "platform/wormhole/spake2.h"

namespace platform::wormhole {

namespace {

Bytes sha256(std::string_view s) {
  Bytes out(SHA256_DIGEST_LENGTH, 0);
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.udata());
  return out;
}

void check_key(BytesView key) {
  if (key.size() != crypto_secretbox_KEYBYTES)
    throw AssertionError("secret box key is not 32 bytes");
}

}  // namespace

Bytes derive_key(BytesView key, BytesView purpose, size_t length) {
  return hkdf_sha256(key, purpose, length);
}

Bytes derive_phase_key(BytesView key, std::string_view side, std::string_view phase) {
  // Hashing both names makes the purpose a fixed 15 + 32 + 32 = 79 bytes, so text cannot slide
  // from one name to the other: side "ab" with phase "c" and side "a" with phase "bc" get
  // different keys.
  Bytes purpose("wormhole:phase:");
  purpose.append(sha256(side)).append(sha256(phase));
  return derive_key(key, purpose);
}

Bytes encrypt_data(BytesView key, BytesView plaintext) {
  ensure_sodium();
  // With 24 random bytes a repeat under one key is negligible, so no counter has to be stored.
  Bytes nonce(crypto_secretbox_NONCEBYTES, 0);
  randombytes_buf(nonce.udata(), nonce.size());
  return encrypt_data(key, plaintext, nonce);
}

Bytes encrypt_data(BytesView key, BytesView plaintext, BytesView nonce) {
  ensure_sodium();
  check_key(key);
  if (nonce.size() != crypto_secretbox_NONCEBYTES) throw AssertionError("nonce is not 24 bytes");
  Bytes out(nonce);
  // Room for the 16-byte tag and the ciphertext behind the nonce: 5 bytes of plaintext give 24 +
  // 16 + 5 = 45.
  out.resize(nonce.size() + crypto_secretbox_MACBYTES + plaintext.size());
  crypto_secretbox_easy(out.udata() + nonce.size(), plaintext.udata(), plaintext.size(),
                        nonce.udata(), key.udata());
  return out;
}

Bytes decrypt_data(BytesView key, BytesView box) {
  ensure_sodium();
  check_key(key);
  constexpr size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  // Must precede the subtraction below, which would wrap around for a shorter box. Exactly 40
  // bytes is a sealed empty plaintext.
  if (box.size() < overhead) throw WrongPasswordError("message too short to be a secret box");
  Bytes out(box.size() - overhead, 0);
  if (crypto_secretbox_open_easy(out.udata(), box.udata() + crypto_secretbox_NONCEBYTES,
                                 box.size() - crypto_secretbox_NONCEBYTES, box.udata(),
                                 key.udata()) != 0)
    throw WrongPasswordError("message does not decrypt under the session key");
  return out;
}

}  // namespace platform::wormhole
