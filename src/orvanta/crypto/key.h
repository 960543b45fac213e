// Opaque key handles shared by the RSA and Ed25519 wrappers.
//
// A handle owns one library key object; copies share it (the key is never
// modified after creation, so sharing across threads is safe). The role
// (private or public) is part of the type; the algorithm is checked at run
// time by each wrapper, which refuses a key of another kind with its own
// message. A default-constructed handle is empty and refused everywhere.
#pragma once

#include <memory>
#include <string>

struct evp_pkey_st;  // EVP_PKEY

namespace orvanta::crypto {

namespace detail {
class KeyHandle {
 public:
  evp_pkey_st* get() const noexcept { return key_.get(); }
  explicit operator bool() const noexcept { return key_ != nullptr; }
  // "RSA", "Ed25519", the library's name for other algorithms; "" when empty.
  std::string algorithm() const;

 protected:
  KeyHandle() = default;
  explicit KeyHandle(evp_pkey_st* adopted);

 private:
  std::shared_ptr<evp_pkey_st> key_;
};
}  // namespace detail

class PrivateKey : public detail::KeyHandle {
 public:
  PrivateKey() = default;
  // Takes ownership of a key object holding a private key.
  explicit PrivateKey(evp_pkey_st* adopted) : KeyHandle(adopted) {}
  // The kind as messages name it: "RSAPrivateKey", "Ed25519PrivateKey", or
  // "NoneType" for an empty handle.
  std::string type_name() const;
};

class PublicKey : public detail::KeyHandle {
 public:
  PublicKey() = default;
  // Takes ownership of a key object holding a public key.
  explicit PublicKey(evp_pkey_st* adopted) : KeyHandle(adopted) {}
  // "RSAPublicKey", "Ed25519PublicKey", or "NoneType" for an empty handle.
  std::string type_name() const;
};

}  // namespace orvanta::crypto
