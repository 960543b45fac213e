/*
 * Supplies OpenSSL error text, digest contexts and the shared key handle. Copies of a handle share
 * one key object, freed with the last of them, and the signature wrappers accept or refuse a key
 * by the algorithm name reported here.
 */
#include "orvanta/crypto/key.h"

#include <openssl/evp.h>

#include "orvanta/base.h"
#include "orvanta/crypto/evp.h"

namespace orvanta::crypto {

namespace evp {

std::string take_error(const std::string& what) {
  // ERR_get_error returns the oldest entry first and 0 once the queue is empty, so the last value
  // kept is the newest.
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return what;
  const char* reason = ERR_reason_error_string(last);
  if (reason == nullptr) return what;
  return what + ": " + reason;
}

MdCtxPtr new_md_ctx() {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) fail<RuntimeError>("cannot allocate a digest context");
  return ctx;
}

}  // namespace evp

namespace detail {

KeyHandle::KeyHandle(evp_pkey_st* adopted) : key_(adopted, EVP_PKEY_free) {}

std::string KeyHandle::algorithm() const {
  if (!key_) return {};
  if (EVP_PKEY_is_a(key_.get(), "RSA")) return "RSA";
  // Gives the spelling the Ed25519 wrapper compares against, which differs from the library name
  // used in the query.
  if (EVP_PKEY_is_a(key_.get(), "ED25519")) return "Ed25519";
  const char* name = EVP_PKEY_get0_type_name(key_.get());
  return name != nullptr ? name : "Unknown";
}

}  // namespace detail

std::string PrivateKey::type_name() const {
  return *this ? algorithm() + "PrivateKey" : "NoneType";
}

std::string PublicKey::type_name() const { return *this ? algorithm() + "PublicKey" : "NoneType"; }

}  // namespace orvanta::crypto
