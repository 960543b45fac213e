// For tests and fuzzers of TLS servers and clients: a self-signed
// certificate made on the spot.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "platform/base/bytes.h"

namespace platform::web::testing {

// A self-signed certificate with a fresh P-256 key, valid from
// `not_before` to `not_after` seconds from now (negative: in the past).
struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
  Bytes spki_der;
};
inline TestCertificate make_certificate(long not_before = -3600, long not_after = 86400) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert), not_after);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  auto pem_of = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  TestCertificate t;
  t.certificate_pem = pem_of([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  t.private_key_pem = pem_of(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  t.spki_der = Bytes(der, static_cast<size_t>(len));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return t;
}

}  // namespace platform::web::testing
