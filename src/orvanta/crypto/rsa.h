// RSA signing keys for mutable files: key pairs, their DER forms and PSS
// signatures.
//
// Private keys are written as unencrypted PKCS#8 DER, public keys as
// SubjectPublicKeyInfo DER. Signatures use RSA_PADDING: PSS with MGF1 over
// SHA-256, a salt of exactly RSA_PSS_SALT_LENGTH bytes and a SHA-256 message
// hash; verification accepts no other salt length.
#pragma once

#include <utility>

#include "orvanta/base.h"
#include "orvanta/crypto/key.h"

namespace orvanta::crypto::rsa {

inline constexpr int RSA_PSS_SALT_LENGTH = 32;

// The signature scheme's parameters, as the library names them.
struct PssPadding {
  const char* message_digest;
  const char* mgf1_digest;
  int salt_length;
};
inline constexpr PssPadding RSA_PADDING{"SHA256", "SHA256", RSA_PSS_SALT_LENGTH};

using KeyPair = std::pair<PrivateKey, PublicKey>;

// A new key pair of `key_size` bits with public exponent 65537. Slow
// (hundreds of milliseconds for 2048 bits): callers on the event loop use
// create_signing_keypair_async (rsa_async.h). A size the library cannot make
// fails with ValueError.
KeyPair create_signing_keypair(int key_size);

// Loads a PKCS#8 DER private key. ValueError "Private Key did not decode to
// an RSA key" or "Private Key must be 2048 bits"; undecodable bytes or a key
// that fails the consistency check: ValueError. The cheap type and size
// tests run before the consistency check.
KeyPair create_signing_keypair_from_string(BytesView private_key_der);

Bytes der_string_from_signing_key(const PrivateKey& private_key);
Bytes der_string_from_verifying_key(const PublicKey& public_key);

// Loads a SubjectPublicKeyInfo DER key. A key of another algorithm fails with
// AssertionError, undecodable bytes with ValueError.
PublicKey create_verifying_key_from_string(BytesView public_key_der);

// The randomised PSS signature of `data`, as long as the modulus.
Bytes sign_data(const PrivateKey& private_key, BytesView data);

// Returns when `signature` is a valid signature of `data` by the key's
// owner; otherwise throws BadSignature.
void verify_signature(const PublicKey& public_key, BytesView signature, BytesView data);

// Every function above that takes a handle refuses one of another kind with
// ValueError "private_key must be an RSAPrivateKey not Ed25519PrivateKey"
// (or "public_key must be an RSAPublicKey not ..."), naming the given kind.

}  // namespace orvanta::crypto::rsa
