/*
 * Runs the symmetric password exchange on libsodium's Ed25519 group operations, with OpenSSL for
 * HKDF, SHA-256 and big numbers. The constructor turns the password into a scalar; start() draws a
 * second scalar, stores it and returns its public element blinded by the password; finish()
 * removes that blinding from the peer's element and hashes the result into the key. start() must
 * come before finish(), since finish() needs the stored scalar and our own element. Byte order,
 * info strings and hash order must match on both sides, or the keys differ.
 */
#include "platform/wormhole/spake2.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>

#include "platform/base/error.h"
#include "platform/wormhole/errors.h"

namespace platform::wormhole {

namespace {

constexpr size_t kElementSize = crypto_core_ed25519_BYTES;       // 32
constexpr size_t kScalarSize = crypto_core_ed25519_SCALARBYTES;  // 32
constexpr uint8_t kSideSymmetric = 'S';

Bytes sha256(BytesView data) {
  Bytes out(SHA256_DIGEST_LENGTH, 0);
  SHA256(data.udata(), data.size(), out.udata());
  return out;
}

// A big-endian number of up to 64 bytes, reduced mod the group order, as a
// little-endian scalar.
Bytes reduce_big_endian(BytesView be) {
  // Zero-filled, so a shorter input is padded at its high end: the big-endian bytes 01 02 become
  // 02 01 00 00 and so on, still the number 258.
  std::array<uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> le{};
  if (be.size() > le.size()) throw AssertionError("scalar input too long");
  for (size_t i = 0; i < be.size(); ++i) le[i] = be[be.size() - 1 - i];
  Bytes out(kScalarSize, 0);
  crypto_core_ed25519_scalar_reduce(out.udata(), le.data());
  return out;
}

Bytes random_bytes(size_t n) {
  Bytes out(n, 0);
  randombytes_buf(out.udata(), n);
  return out;
}

// The element for `seed` with no known discrete logarithm: y from HKDF mod
// p, then y+1, y+2, ... until y (with the even x) is on the curve and eight
// times the point is not the identity; that multiple is the element.
Bytes arbitrary_element(BytesView seed) {
  // 48 bytes are 384 bits against a modulus of 255 bits, which makes the bias of the reduction
  // negligible.
  Bytes h = hkdf_sha256(seed, Bytes("SPAKE2 arbitrary element"), 48);
  using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  BnPtr y(BN_bin2bn(h.udata(), static_cast<int>(h.size()), nullptr), BN_free);
  BnPtr p(BN_new(), BN_free);
  // Builds p = 2^255 - 19, the field prime of the curve.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_mod(y.get(), y.get(), p.get(), ctx.get());
  // About half of all y values lie on the curve, so a few tries are usually enough; the limit only
  // keeps the loop finite.
  for (int tries = 0; tries < 1000; ++tries) {
    std::array<uint8_t, kElementSize> enc{};
    // Little-endian y; the top bit (the sign of x) stays 0: the even root.
    BN_bn2lebinpad(y.get(), enc.data(), static_cast<int>(enc.size()));
    std::array<uint8_t, kElementSize> p2{}, p4{}, p8{};
    // The first addition fails when `enc` is not on the curve. Three doublings give 2, 4 and 8
    // times the point, which removes any small-order part, and the validity check then refuses the
    // identity.
    if (crypto_core_ed25519_add(p2.data(), enc.data(), enc.data()) == 0 &&
        crypto_core_ed25519_add(p4.data(), p2.data(), p2.data()) == 0 &&
        crypto_core_ed25519_add(p8.data(), p4.data(), p4.data()) == 0 &&
        crypto_core_ed25519_is_valid_point(p8.data()) == 1) {
      return Bytes(p8.data(), p8.size());
    }
    BN_add_word(y.get(), 1);
    // Wraps p back to 0, so that the encoding stays canonical.
    BN_mod(y.get(), y.get(), p.get(), ctx.get());
  }
  throw AssertionError("no group element for the seed");
}

}  // namespace

void ensure_sodium() {
  // A static local is initialised once even with several threads. sodium_init returns 1 when the
  // library is already set up, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw RuntimeError("libsodium failed to initialise");
}

Bytes hkdf_sha256(BytesView ikm, BytesView info, size_t length) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        EVP_KDF_free);
  if (!kdf) throw RuntimeError("HKDF unavailable");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                EVP_KDF_CTX_free);
  // A writable array, because the OpenSSL constructor takes a non-const pointer; the size 0 passed
  // with it means that the length is found by strlen.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length, 0);
  if (!ctx || EVP_KDF_derive(ctx.get(), out.udata(), length, params) != 1)
    throw RuntimeError("HKDF failed");
  return out;
}

Bytes Spake2Symmetric::blinding_element() {
  // The search runs on the first call only; later calls copy the stored element.
  static const Bytes s = [] {
    ensure_sodium();
    return arbitrary_element(Bytes("symmetric"));
  }();
  return s;
}

Spake2Symmetric::Spake2Symmetric(BytesView password, BytesView id_symmetric, Entropy entropy)
    : password_(password), id_(id_symmetric), entropy_(std::move(entropy)) {
  ensure_sodium();
  if (!entropy_) entropy_ = random_bytes;
  // 32 + 16 = 48 bytes: the 16 beyond the scalar size keep the reduced value close to uniform.
  pw_scalar_ = reduce_big_endian(hkdf_sha256(password, Bytes("SPAKE2 pw"), kScalarSize + 16));
}

Bytes Spake2Symmetric::start() {
  // A non-empty `outbound_` marks that start() has run. A second run would replace the scalar that
  // belongs to the message already handed out.
  if (!outbound_.empty()) throw AssertionError("start() called twice");
  // 64 random bytes, big-endian, mod the order: a nearly uniform scalar.
  xy_scalar_ = reduce_big_endian(entropy_(64));
  Bytes s = blinding_element();
  std::array<uint8_t, kElementSize> xy{}, blind{}, msg{};
  // Computes xy*B + pw*S, with B the base point. The noclamp variants use the scalars exactly as
  // given; clamping would change their bits, and the blinding would no longer follow the reduced
  // password scalar. A zero scalar makes the multiplication fail.
  if (crypto_scalarmult_ed25519_base_noclamp(xy.data(), xy_scalar_.udata()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blind.data(), pw_scalar_.udata(), s.udata()) != 0 ||
      crypto_core_ed25519_add(msg.data(), xy.data(), blind.data()) != 0)
    throw AssertionError("degenerate SPAKE2 scalar");
  outbound_ = Bytes(msg.data(), msg.size());
  Bytes out;
  out.push_back(kSideSymmetric).append(outbound_);
  return out;
}

Bytes Spake2Symmetric::finish(BytesView inbound) {
  if (outbound_.empty()) throw AssertionError("finish() before start()");
  // The length is tested first, so an empty message is refused before its first byte is read.
  if (inbound.size() != 1 + kElementSize || inbound[0] != kSideSymmetric)
    throw ProtocolError("PAKE message is not a symmetric SPAKE2 message");
  Bytes elem(inbound.substr(1));
  // Besides being on the curve, the point must be in the prime-order subgroup and not of small
  // order, which could otherwise force a predictable shared element.
  if (crypto_core_ed25519_is_valid_point(elem.udata()) != 1)
    throw ProtocolError("PAKE message is not an element of the group");
  if (elem == outbound_) throw ProtocolError("PAKE message reflects our own");
  Bytes s = blinding_element();
  std::array<uint8_t, kElementSize> blind{}, unblinded{}, k{};
  // With equal passwords, subtracting pw*S leaves the peer's y*B, and multiplying by our x gives
  // x*y*B, the same on both sides. With different passwords a remainder of S stays in and the keys
  // differ without an error here.
  if (crypto_scalarmult_ed25519_noclamp(blind.data(), pw_scalar_.udata(), s.udata()) != 0 ||
      crypto_core_ed25519_sub(unblinded.data(), elem.udata(), blind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), xy_scalar_.udata(), unblinded.data()) != 0)
    throw ProtocolError("PAKE message gives a degenerate key");
  // Each side sees its own element as outbound and the other as inbound; sorting gives both the
  // same transcript.
  const Bytes& first = std::min(elem, outbound_);
  const Bytes& second = std::max(elem, outbound_);
  // The transcript is five parts of 32 bytes, 160 in all. Hashing the password and identity first
  // fixes their lengths, so no separators are needed.
  Bytes transcript = sha256(password_) + sha256(id_);
  transcript.append(first).append(second).append(BytesView(k.data(), k.size()));
  return sha256(transcript);
}

}  // namespace platform::wormhole
