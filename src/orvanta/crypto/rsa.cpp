/*
 * Creates, loads, encodes and uses RSA keys through OpenSSL, with private keys as PKCS#8 DER and
 * public keys as SubjectPublicKeyInfo DER. Functions that take a handle check its algorithm before
 * using the key. Whether a pair is generated or loaded, its public handle comes from encoding the
 * public half and parsing it again. Signing and verifying share one PSS setup, so both use the
 * same digest, mask and salt settings.
 */
#include "orvanta/crypto/rsa.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>

#include "orvanta/crypto/error.h"
#include "orvanta/crypto/evp.h"

namespace orvanta::crypto::rsa {

namespace {

// Loading accepts only the size every caller creates.
constexpr int LOADABLE_KEY_BITS = 2048;

// An empty handle has no algorithm name and is refused too; the message then ends in "not
// NoneType".
void check_private(const PrivateKey& key) {
  if (key.algorithm() != "RSA") {
    throw ValueError("private_key must be an RSAPrivateKey not " + key.type_name());
  }
}

void check_public(const PublicKey& key) {
  if (key.algorithm() != "RSA") {
    throw ValueError("public_key must be an RSAPublicKey not " + key.type_name());
  }
}

long der_length(BytesView der) {
  // OpenSSL's decoders take the length as a long, and a larger size would not survive the cast.
  if (der.size() > static_cast<size_t>(LONG_MAX)) throw ValueError("key data is too long");
  return static_cast<long>(der.size());
}

Bytes spki_of(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  // Given a null buffer pointer, i2d_PUBKEY allocates the output itself, so it must be released
  // with OPENSSL_free.
  const int n = i2d_PUBKEY(key, &buf);
  if (n <= 0) evp::fail<RuntimeError>("cannot encode the public key");
  Bytes out(buf, static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// Accepts a public key of whatever algorithm OpenSSL can decode, so callers check the kind. The
// caller owns the returned key.
EVP_PKEY* parse_spki(BytesView der) {
  const unsigned char* p = der.udata();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, der_length(der));
  if (key == nullptr) evp::fail<ValueError>("Could not deserialize public key data");
  // d2i_PUBKEY moves `p` past what it consumed; stopping before the end means extra bytes follow
  // the key, which would otherwise go unnoticed.
  if (p != der.udata() + der.size()) {
    EVP_PKEY_free(key);
    throw ValueError("Could not deserialize public key data: trailing data");
  }
  return key;
}

// A handle holding only the public half: the private numbers stay with the
// private key's handle.
PublicKey public_half(EVP_PKEY* key) { return PublicKey(parse_spki(spki_of(key))); }

// Sets up `md` for signing or verifying with RSA_PADDING.
template <typename Init>
void init_pss(EVP_MD_CTX* md, EVP_PKEY* key, Init init) {
  // Filled in by `init` and owned by `md`, so it is not freed here. The padding calls need it and
  // must come after `init`.
  EVP_PKEY_CTX* pctx = nullptr;
  if (init(md, &pctx, RSA_PADDING.message_digest, nullptr, nullptr, key, nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PADDING.salt_length) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, RSA_PADDING.mgf1_digest, nullptr) != 1) {
    evp::fail<ValueError>("cannot set up RSA-PSS");
  }
}

}  // namespace

KeyPair create_signing_keypair(int key_size) {
  evp::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx) evp::fail<RuntimeError>("RSA is not available");
  // A negative size becomes 0, since a direct cast would turn -1 into the largest size_t.
  size_t bits = key_size > 0 ? static_cast<size_t>(key_size) : 0;
  unsigned int exponent = 65537;
  // The entries point at `bits` and `exponent`, so both must stay alive until the parameters are
  // set.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_RSA_BITS, &bits),
      OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
      EVP_PKEY_generate(ctx.get(), &key) != 1) {
    evp::fail<ValueError>("cannot create an RSA key of " + std::to_string(key_size) + " bits");
  }
  // Ownership moves to the handle before public_half, which may throw.
  PrivateKey private_key(key);
  return {private_key, public_half(key)};
}

KeyPair create_signing_keypair_from_string(BytesView private_key_der) {
  // Decoding runs no consistency check: the type and size tests come first,
  // because the check costs far more than they do on hostile input.
  const unsigned char* p = private_key_der.udata();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, der_length(private_key_der));
  if (info == nullptr) evp::fail<ValueError>("Could not deserialize key data");
  const bool trailing = p != private_key_der.udata() + private_key_der.size();
  // With trailing data the conversion is skipped, and `info` is freed once for all outcomes before
  // an error is thrown.
  EVP_PKEY* decoded = trailing ? nullptr : EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  // Tested before the null check because `decoded` is also null in this case, and the message
  // would lose its cause.
  if (trailing) throw ValueError("Could not deserialize key data: trailing data");
  if (decoded == nullptr) evp::fail<ValueError>("Could not deserialize key data");
  PrivateKey key(decoded);

  if (!EVP_PKEY_is_a(decoded, "RSA")) throw ValueError("Private Key did not decode to an RSA key");
  // The size must match exactly, so a 4096-bit key is refused as well. A pair created above with
  // another size can be encoded but not loaded again here.
  if (EVP_PKEY_get_bits(decoded) != LOADABLE_KEY_BITS) {
    throw ValueError("Private Key must be 2048 bits");
  }
  evp::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, decoded, nullptr));
  if (!check) evp::fail<RuntimeError>("cannot check the key");
  if (EVP_PKEY_check(check.get()) != 1) evp::fail<ValueError>("Invalid private key");
  return {key, public_half(decoded)};
}

Bytes der_string_from_signing_key(const PrivateKey& private_key) {
  check_private(private_key);
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(private_key.get());
  if (info == nullptr) evp::fail<RuntimeError>("cannot encode the private key");
  unsigned char* buf = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &buf);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) evp::fail<RuntimeError>("cannot encode the private key");
  Bytes out(buf, static_cast<size_t>(n));
  // The buffer holds the private key in clear, so it is wiped as it is freed.
  OPENSSL_clear_free(buf, static_cast<size_t>(n));
  return out;
}

Bytes der_string_from_verifying_key(const PublicKey& public_key) {
  check_public(public_key);
  return spki_of(public_key.get());
}

PublicKey create_verifying_key_from_string(BytesView public_key_der) {
  PublicKey key(parse_spki(public_key_der));
  // A key that parses but is of another algorithm raises AssertionError, while undecodable bytes
  // raise ValueError in parse_spki. The key size is not checked here.
  if (key.algorithm() != "RSA") {
    throw AssertionError("expected an RSA public key, got " + key.type_name());
  }
  return key;
}

Bytes sign_data(const PrivateKey& private_key, BytesView data) {
  check_private(private_key);
  evp::MdCtxPtr md = evp::new_md_ctx();
  init_pss(md.get(), private_key.get(), EVP_DigestSignInit_ex);
  size_t len = 0;
  // With a null output buffer this call only reports the largest signature size, for example 2048
  // / 8 = 256 bytes for a 2048-bit key.
  if (EVP_DigestSign(md.get(), nullptr, &len, data.udata(), data.size()) != 1) {
    evp::fail<ValueError>("cannot sign");
  }
  Bytes signature(len, 0);
  if (EVP_DigestSign(md.get(), signature.udata(), &len, data.udata(), data.size()) != 1) {
    evp::fail<ValueError>("cannot sign");
  }
  // The second call stores the length actually written in `len`, which may be below the reported
  // maximum.
  signature.resize(len);
  return signature;
}

void verify_signature(const PublicKey& public_key, BytesView signature, BytesView data) {
  check_public(public_key);
  evp::MdCtxPtr md = evp::new_md_ctx();
  init_pss(md.get(), public_key.get(), EVP_DigestVerifyInit_ex);
  const int ok =
      EVP_DigestVerify(md.get(), signature.udata(), signature.size(), data.udata(), data.size());
  // A mismatch gives 0 and other failures may give a negative value; both become BadSignature, so
  // the test must be against 1 rather than for non-zero.
  if (ok != 1) {
    // Leaves no stale reason in the queue for a later take_error to report.
    ERR_clear_error();
    throw BadSignature();
  }
}

}  // namespace orvanta::crypto::rsa
