// Ed25519 signing keys: the node key and grid-manager keys.
//
// Text forms: "priv-v0-" and the base32 of the 32 raw private-key bytes;
// "pub-v0-" and the base32 of the 32 raw public-key bytes (52 characters
// each after the prefix). Signatures are the raw 64 bytes.
#pragma once

#include <utility>

#include "orvanta/base.h"
#include "orvanta/crypto/key.h"

namespace orvanta::crypto::ed25519 {

inline constexpr BytesView PRIVATE_KEY_PREFIX{"priv-v0-", 8};
inline constexpr BytesView PUBLIC_KEY_PREFIX{"pub-v0-", 7};

using KeyPair = std::pair<PrivateKey, PublicKey>;

KeyPair create_signing_keypair();
PublicKey verifying_key_from_signing_key(const PrivateKey& private_key);

// The 64-byte signature of `data`.
Bytes sign_data(const PrivateKey& private_key, BytesView data);
// Returns when `signature` is the key owner's signature of `data`; otherwise
// throws BadSignature.
void verify_signature(const PublicKey& public_key, BytesView signature, BytesView data);

Bytes string_from_signing_key(const PrivateKey& private_key);
Bytes string_from_verifying_key(const PublicKey& public_key);

// Parse the text forms. A missing prefix fails with BadPrefixError,
// non-canonical base32 with AssertionError, a value of another length than
// 32 bytes with ValueError.
KeyPair signing_keypair_from_string(BytesView private_key_bytes);
PublicKey verifying_key_from_string(BytesView public_key_bytes);

// Every function above that takes a handle refuses one of another kind with
// ValueError "private_key must be an Ed25519PrivateKey" or "public_key must
// be an Ed25519PublicKey".

}  // namespace orvanta::crypto::ed25519
