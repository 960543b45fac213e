/*
 * Implements AES counter mode on OpenSSL's EVP interface. The public functions only add a
 * direction and forward to CipherAccess, which builds the handles and checks them before use. All
 * data then passes through apply(), which advances the key stream position kept inside the handle.
 * Calls on one handle must therefore follow the order of the data.
 */
#include "orvanta/crypto/aes.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>

#include "orvanta/crypto/evp.h"

namespace orvanta::crypto::aes {

// Defined here so that the header can do with a forward declaration of the OpenSSL type.
void CipherContext::Free::operator()(evp_cipher_ctx_st* ctx) const noexcept {
  EVP_CIPHER_CTX_free(ctx);
}

namespace {

constexpr size_t BLOCK = 16;
using Direction = CipherContext::Direction;

// Fetched once: an explicit fetch spares each new handle the library's
// implicit lookup by name.
const EVP_CIPHER* cipher_for(size_t key_size) {
  // Both ciphers are fetched on the first call, whichever size is asked for, and kept for the life
  // of the process. A fetch that fails leaves a null that later calls also see; there is no retry.
  static const EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  static const EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  // Any size other than 16 selects AES-256, so make() checks the key length before calling this.
  const EVP_CIPHER* c = key_size == 16 ? aes128 : aes256;
  if (c == nullptr) evp::fail<RuntimeError>("AES-CTR is not available");
  return c;
}

const char* role(Direction d) { return d == Direction::encrypt ? "encryptor" : "decryptor"; }

// The counter block for byte `offset` of the stream from DEFAULT_IV.
void counter_for_offset(uint64_t offset, uint8_t iv[BLOCK]) {
  // Offset 100, for example, lies in block 6, so the last byte of the counter block becomes 6. The
  // remaining 4 bytes are left to make_at().
  uint64_t block = offset / BLOCK;
  std::fill(iv, iv + BLOCK, 0);
  // Fills bytes 15 down to 8, lowest byte last in memory, for a big-endian counter. A 64-bit block
  // number fits there, so the upper eight bytes stay zero.
  for (size_t i = BLOCK; i-- > BLOCK - 8;) {
    iv[i] = static_cast<uint8_t>(block & 0xff);
    block >>= 8;
  }
}

}  // namespace

// CipherContext names this struct as its friend, which gives the free functions below a way to its
// private fields.
struct CipherAccess {
  static CipherContext make(BytesView key, BytesView iv, Direction direction) {
    if (key.size() != 16 && key.size() != 32) throw ValueError("Key must be 16 or 32 bytes long");
    if (iv.size() != BLOCK) throw ValueError("IV must be 16 bytes long");
    const EVP_CIPHER* cipher = cipher_for(key.size());
    CipherContext c;
    // The handle owns the context from here on, so a throw further down frees it.
    c.ctx_.reset(EVP_CIPHER_CTX_new());
    if (!c.ctx_) evp::fail<RuntimeError>("cannot allocate a cipher context");
    // Counter mode runs the block cipher forwards in both directions.
    if (EVP_EncryptInit_ex2(c.ctx_.get(), cipher, key.udata(), iv.udata(), nullptr) != 1) {
      evp::fail<RuntimeError>("cannot initialise AES-CTR");
    }
    c.direction_ = direction;
    return c;
  }

  static CipherContext make_at(BytesView key, uint64_t offset, Direction direction) {
    uint8_t iv[BLOCK];
    counter_for_offset(offset, iv);
    CipherContext c = make(key, BytesView(iv, BLOCK), direction);
    // Running the stream over a throwaway buffer moves the position into the block: offset 100
    // discards 4 bytes. The remainder is at most 15, so the buffer is large enough, and at a block
    // boundary nothing is discarded.
    uint8_t scratch[BLOCK] = {};
    apply(c, scratch, scratch, offset % BLOCK);
    return c;
  }

  // Refuses an empty handle or one made for the other direction.
  static void check(const CipherContext& c, Direction want) {
    const char* name = role(want);
    // Emptiness is tested first because an empty handle's direction defaults to encrypt and would
    // pass the next test as an encryptor.
    if (!c) throw ValueError(fmt::format("'{}' must be a CipherContext", name));
    if (c.direction_ != want) {
      throw ValueError(fmt::format("'{}' must be created with create_{}()", name, name));
    }
  }

  // XORs `n` bytes at `in` with the next key stream into `out` (which may be `in`).
  static void apply(CipherContext& c, const uint8_t* in, uint8_t* out, size_t n) {
    // The library counts in int; counter mode keeps its position across
    // calls, so splitting a long input changes nothing.
    constexpr size_t max_step = size_t{1} << 30;
    while (n > 0) {
      const size_t step = std::min(n, max_step);
      int written = 0;
      // Counter mode yields exactly as many bytes as it is given, so a different count is treated
      // as a failure.
      if (EVP_EncryptUpdate(c.ctx_.get(), out, &written, in, static_cast<int>(step)) != 1 ||
          static_cast<size_t>(written) != step) {
        evp::fail<RuntimeError>("AES-CTR failed");
      }
      in += step;
      out += step;
      n -= step;
    }
  }

  static Bytes to_bytes(CipherContext& c, Direction want, BytesView in) {
    // Checking before any work means that a refused handle keeps its stream position.
    check(c, want);
    Bytes out(in.size(), 0);
    apply(c, in.udata(), out.udata(), in.size());
    return out;
  }

  static void into(CipherContext& c, Direction want, BytesView in, std::span<uint8_t> out) {
    check(c, want);
    if (out.size() < in.size()) throw ValueError("Output buffer is shorter than the input");
    // An empty input leaves the position alone and returns before any pointers are compared.
    if (in.empty()) return;
    const uint8_t* src = in.udata();
    uint8_t* dst = out.data();
    std::less<const uint8_t*> before;
    // Only the first in.size() bytes of `out` count. For 32 input bytes, an output starting 16
    // bytes later is refused, while one starting 32 bytes later is accepted. std::less is used
    // because a plain `<` on pointers into unrelated buffers has no specified result.
    if (src != dst && before(src, dst + in.size()) && before(dst, src + in.size())) {
      throw ValueError("Output buffer overlaps the input");
    }
    apply(c, src, dst, in.size());
  }
};

CipherContext create_encryptor(BytesView key, BytesView iv) {
  return CipherAccess::make(key, iv, Direction::encrypt);
}

CipherContext create_decryptor(BytesView key, BytesView iv) {
  return CipherAccess::make(key, iv, Direction::decrypt);
}

CipherContext create_encryptor_at(BytesView key, uint64_t offset) {
  return CipherAccess::make_at(key, offset, Direction::encrypt);
}

CipherContext create_decryptor_at(BytesView key, uint64_t offset) {
  return CipherAccess::make_at(key, offset, Direction::decrypt);
}

Bytes encrypt_data(CipherContext& encryptor, BytesView plaintext) {
  return CipherAccess::to_bytes(encryptor, Direction::encrypt, plaintext);
}

// The handle must stand where the encryptor stood for the same bytes. To decrypt from byte 100 of
// a DEFAULT_IV stream, take one from create_decryptor_at(key, 100).
Bytes decrypt_data(CipherContext& decryptor, BytesView ciphertext) {
  return CipherAccess::to_bytes(decryptor, Direction::decrypt, ciphertext);
}

void encrypt_into(CipherContext& encryptor, BytesView plaintext, std::span<uint8_t> out) {
  CipherAccess::into(encryptor, Direction::encrypt, plaintext, out);
}

void decrypt_into(CipherContext& decryptor, BytesView ciphertext, std::span<uint8_t> out) {
  CipherAccess::into(decryptor, Direction::decrypt, ciphertext, out);
}

}  // namespace orvanta::crypto::aes
