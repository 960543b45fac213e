// AES in counter mode.
//
// A CipherContext is one key stream, made for one direction. Each call XORs
// the data with the next bytes of the stream, so a message may be processed
// in chunks of any size. Block i of the stream is AES(key, IV + i mod 2^128),
// the IV read as a big-endian 128-bit number.
//
// Encryption and decryption compute the same thing; the direction mark only
// keeps the roles apart, and using a handle for the other one is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "orvanta/base.h"

struct evp_cipher_ctx_st;  // EVP_CIPHER_CTX

namespace orvanta::crypto::aes {

// The initial counter block unless one is given: 16 zero bytes.
inline constexpr BytesView DEFAULT_IV{"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16};

class CipherContext {
 public:
  enum class Direction { encrypt, decrypt };

  // An empty handle; every operation refuses it.
  CipherContext() = default;
  CipherContext(CipherContext&&) noexcept = default;
  CipherContext& operator=(CipherContext&&) noexcept = default;

  explicit operator bool() const noexcept { return ctx_ != nullptr; }
  Direction direction() const noexcept { return direction_; }

 private:
  struct Free {
    void operator()(evp_cipher_ctx_st* ctx) const noexcept;
  };

  friend struct CipherAccess;

  std::unique_ptr<evp_cipher_ctx_st, Free> ctx_;
  Direction direction_ = Direction::encrypt;
};

// A new handle. The key must be 16 or 32 bytes (AES-128 or AES-256), the IV
// 16 bytes; otherwise ValueError "Key must be 16 or 32 bytes long" or
// "IV must be 16 bytes long".
CipherContext create_encryptor(BytesView key, BytesView iv = DEFAULT_IV);
CipherContext create_decryptor(BytesView key, BytesView iv = DEFAULT_IV);

// Random access: a handle positioned at byte `offset` of the stream that
// starts at DEFAULT_IV (IV offset / 16, then offset % 16 bytes discarded).
CipherContext create_encryptor_at(BytesView key, uint64_t offset);
CipherContext create_decryptor_at(BytesView key, uint64_t offset);

// The data XORed with the next bytes of the handle's key stream. An empty
// handle fails with ValueError "'encryptor' must be a CipherContext", one
// made for the other direction with "'encryptor' must be created with
// create_encryptor()" (the decrypting functions say "decryptor").
Bytes encrypt_data(CipherContext& encryptor, BytesView plaintext);
Bytes decrypt_data(CipherContext& decryptor, BytesView ciphertext);

// The same, written into `out` (at least as long as the input, else
// ValueError). `out` may start at the input itself, for work in place; any
// other overlap is refused.
void encrypt_into(CipherContext& encryptor, BytesView plaintext, std::span<uint8_t> out);
void decrypt_into(CipherContext& decryptor, BytesView ciphertext, std::span<uint8_t> out);

}  // namespace orvanta::crypto::aes
