// Keys and encryption of the messages after the PAKE: each message (phase)
// of each side has its own key, derived from the shared key, and travels as
// a secret box (XSalsa20-Poly1305): a 24-byte nonce, then the sealed bytes.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/base/bytes.h"

namespace platform::wormhole {

inline constexpr size_t kKeySize = 32;

// HKDF-SHA256 of the shared key with `purpose` as info.
Bytes derive_key(BytesView key, BytesView purpose, size_t length = kKeySize);
// The key of one side's message in one phase: the purpose is
// "wormhole:phase:" + SHA-256(side) + SHA-256(phase).
Bytes derive_phase_key(BytesView key, std::string_view side, std::string_view phase);

// Seals `plaintext` under a fresh random nonce.
Bytes encrypt_data(BytesView key, BytesView plaintext);
// Seals under a given nonce (24 bytes), for reproducible tests.
Bytes encrypt_data(BytesView key, BytesView plaintext, BytesView nonce);
// Opens a box; throws WrongPasswordError when it is too short or does not
// authenticate under `key`.
Bytes decrypt_data(BytesView key, BytesView box);

}  // namespace platform::wormhole
