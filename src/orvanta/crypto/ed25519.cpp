/*
 * Creates, parses, prints and uses Ed25519 keys through OpenSSL's EVP calls. Functions that take a
 * handle check its algorithm name before handing the key to OpenSSL. A pair's public handle is
 * rebuilt from the 32 raw public bytes, so it does not share the key object that holds the private
 * half. Text forms go through the prefix and base32 helpers in both directions.
 */
#include "orvanta/crypto/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "orvanta/crypto/error.h"
#include "orvanta/crypto/evp.h"
#include "orvanta/crypto/prefix.h"
#include "orvanta/util/base32.h"

namespace orvanta::crypto::ed25519 {

namespace {

constexpr size_t KEY_SIZE = 32;
constexpr size_t SIGNATURE_SIZE = 64;

// An empty handle reports an empty algorithm name, so this test refuses it as well.
void check_private(const PrivateKey& key) {
  if (key.algorithm() != "Ed25519") throw ValueError("private_key must be an Ed25519PrivateKey");
}

void check_public(const PublicKey& key) {
  if (key.algorithm() != "Ed25519") throw ValueError("public_key must be an Ed25519PublicKey");
}

Bytes raw_public(EVP_PKEY* key) {
  Bytes raw(KEY_SIZE, 0);
  // OpenSSL reads `n` as the buffer's capacity and writes back the key's length.
  size_t n = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.udata(), &n) != 1 || n != KEY_SIZE) {
    evp::fail<RuntimeError>("cannot read the Ed25519 public key");
  }
  return raw;
}

PublicKey public_from_raw(BytesView raw) {
  if (raw.size() != KEY_SIZE) throw ValueError("An Ed25519 public key is 32 bytes long");
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.udata(), raw.size());
  if (key == nullptr) evp::fail<ValueError>("Invalid Ed25519 public key");
  return PublicKey(key);
}

// The private key's 32 raw bytes, wiped when the holder goes out of scope.
class RawSecret {
 public:
  RawSecret() = default;
  RawSecret(const RawSecret&) = delete;
  RawSecret& operator=(const RawSecret&) = delete;
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on storage that is about to
  // die.
  ~RawSecret() { OPENSSL_cleanse(bytes, sizeof bytes); }
  uint8_t bytes[KEY_SIZE] = {};
};

}  // namespace

KeyPair create_signing_keypair() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) evp::fail<RuntimeError>("cannot create an Ed25519 key");
  // The handle takes ownership first, so the key is freed if reading or rebuilding the public half
  // throws.
  PrivateKey private_key(key);
  return {private_key, public_from_raw(raw_public(key))};
}

PublicKey verifying_key_from_signing_key(const PrivateKey& private_key) {
  check_private(private_key);
  return public_from_raw(raw_public(private_key.get()));
}

Bytes sign_data(const PrivateKey& private_key, BytesView data) {
  check_private(private_key);
  evp::MdCtxPtr md = evp::new_md_ctx();
  Bytes signature(SIGNATURE_SIZE, 0);
  size_t n = signature.size();
  // The digest stays null because Ed25519 does its own hashing, and the data has to go through the
  // one-shot call.
  if (EVP_DigestSignInit_ex(md.get(), nullptr, nullptr, nullptr, nullptr, private_key.get(),
                            nullptr) != 1 ||
      EVP_DigestSign(md.get(), signature.udata(), &n, data.udata(), data.size()) != 1 ||
      n != SIGNATURE_SIZE) {
    evp::fail<RuntimeError>("Ed25519 signing failed");
  }
  return signature;
}

void verify_signature(const PublicKey& public_key, BytesView signature, BytesView data) {
  check_public(public_key);
  evp::MdCtxPtr md = evp::new_md_ctx();
  if (EVP_DigestVerifyInit_ex(md.get(), nullptr, nullptr, nullptr, nullptr, public_key.get(),
                              nullptr) != 1) {
    evp::fail<RuntimeError>("cannot set up Ed25519 verification");
  }
  // The length is tested first, so a signature of another size never reaches OpenSSL. Every result
  // other than 1 ends as BadSignature.
  if (signature.size() != SIGNATURE_SIZE ||
      EVP_DigestVerify(md.get(), signature.udata(), signature.size(), data.udata(), data.size()) !=
          1) {
    // The queue is emptied so that a later take_error does not pick up a reason left by this
    // refusal.
    ERR_clear_error();
    throw BadSignature();
  }
}

Bytes string_from_signing_key(const PrivateKey& private_key) {
  check_private(private_key);
  // The destructor also wipes the bytes when the read below fails and throws.
  RawSecret raw;
  size_t n = KEY_SIZE;
  if (EVP_PKEY_get_raw_private_key(private_key.get(), raw.bytes, &n) != 1 || n != KEY_SIZE) {
    evp::fail<RuntimeError>("cannot read the Ed25519 private key");
  }
  return PRIVATE_KEY_PREFIX + util::b2a(BytesView(raw.bytes, KEY_SIZE));
}

Bytes string_from_verifying_key(const PublicKey& public_key) {
  check_public(public_key);
  return PUBLIC_KEY_PREFIX + util::b2a(raw_public(public_key.get()));
}

KeyPair signing_keypair_from_string(BytesView private_key_bytes) {
  Bytes raw = util::a2b(remove_prefix(private_key_bytes, PRIVATE_KEY_PREFIX));
  if (raw.size() != KEY_SIZE) {
    // The decoded bytes may still be secret material at the wrong length, so they are wiped before
    // the throw.
    OPENSSL_cleanse(raw.data(), raw.size());
    throw ValueError("An Ed25519 private key is 32 bytes long");
  }
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.udata(), raw.size());
  // OpenSSL holds its own copy by now; wiping before the null test covers both outcomes.
  OPENSSL_cleanse(raw.data(), raw.size());
  if (key == nullptr) evp::fail<ValueError>("Invalid Ed25519 private key");
  PrivateKey private_key(key);
  // `key` is still valid here because `private_key` owns it.
  return {private_key, public_from_raw(raw_public(key))};
}

PublicKey verifying_key_from_string(BytesView public_key_bytes) {
  return public_from_raw(util::a2b(remove_prefix(public_key_bytes, PUBLIC_KEY_PREFIX)));
}

}  // namespace orvanta::crypto::ed25519
