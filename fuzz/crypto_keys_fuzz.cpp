// Key decoders that take bytes from outside: RSA keys from shares and
// files, Ed25519 key texts from announcements and configuration. The first
// byte chooses the decoder; the rest is its input.
#include <cstddef>
#include <cstdint>

#include "orvanta/crypto/ed25519.h"
#include "orvanta/crypto/rsa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const orvanta::BytesView input(data + 1, size - 1);
  namespace crypto = orvanta::crypto;
  try {
    switch (data[0] % 4) {
      case 0: {
        auto key = crypto::rsa::create_verifying_key_from_string(input);
        crypto::rsa::der_string_from_verifying_key(key);
        break;
      }
      case 1: {
        auto [priv, pub] = crypto::rsa::create_signing_keypair_from_string(input);
        crypto::rsa::der_string_from_signing_key(priv);
        break;
      }
      case 2:
        crypto::ed25519::string_from_verifying_key(
            crypto::ed25519::verifying_key_from_string(input));
        break;
      case 3:
        crypto::ed25519::string_from_signing_key(
            crypto::ed25519::signing_keypair_from_string(input).first);
        break;
    }
  } catch (const orvanta::Error&) {
  }
  return 0;
}
