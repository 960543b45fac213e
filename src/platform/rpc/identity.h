// A tub's identity: an ECDSA P-256 key with a self-signed certificate
// (X.509 v3, valid 20 years). The tub id is the first 20 bytes of the
// SHA-256 of the DER SubjectPublicKeyInfo.
//
// A persistent identity lives in one PEM file (certificate, then the PKCS#8
// key), written once through a sibling file with mode 0600. A file that
// exists but cannot be read back is a CorruptIdentityError and is left as it
// is: a new key would change the tub id, and with it every secret clients
// derive from it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/base/bytes.h"

namespace platform::rpc {

class Identity {
 public:
  // A fresh key and certificate.
  static Identity generate();
  // From PEM text (certificate and key); CorruptIdentityError otherwise.
  static Identity from_pem(std::string_view pem, std::string_view source = "identity");
  // Loads `path`, or creates it when it does not exist.
  static Identity load_or_create(const std::filesystem::path& path);

  // The 20-byte tub id and its text form (32 characters of base32).
  const Bytes& tub_id_bytes() const { return tub_id_; }
  const std::string& tub_id() const { return tub_id_text_; }
  const Bytes& spki_der() const { return spki_der_; }
  // The certificate followed by the PKCS#8 key.
  std::string pem() const { return cert_pem_ + key_pem_; }
  const std::string& certificate_pem() const { return cert_pem_; }
  const std::string& private_key_pem() const { return key_pem_; }

 private:
  Identity() = default;
  void derive();

  std::string cert_pem_;
  std::string key_pem_;
  Bytes spki_der_;
  Bytes tub_id_;
  std::string tub_id_text_;
};

// The tub id (20 bytes) of a DER SubjectPublicKeyInfo.
Bytes tub_id_of_spki(BytesView spki_der);

}  // namespace platform::rpc
