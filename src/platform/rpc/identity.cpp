/*
 * Makes, reads and stores the key and certificate that identify a tub. Both generate and from_pem
 * end with the same fields filled: the public key is taken from the certificate, derive computes
 * the tub id from it, and certificate and key are written out as PEM. load_or_create chooses
 * between them by whether the file exists. OpenSSL objects live only inside these functions; an
 * Identity holds plain bytes and text.
 */
#include "platform/rpc/identity.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "platform/base/error.h"
#include "platform/rpc/base32.h"
#include "platform/rpc/errors.h"
#include "platform/rpc/files.h"
#include "platform/sys/filesystem.h"

namespace platform::rpc {

namespace {

// Twenty years of 365 days, without leap days: 630,720,000 seconds, which fits even a 32-bit long.
constexpr long kValiditySeconds = 20L * 365 * 24 * 3600;
// A PEM file with one certificate and one key is a few kilobytes.
constexpr size_t kMaxIdentityFile = 64 * 1024;

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Empties the thread's OpenSSL error queue before throwing, so that a later call does not pick up
// this failure as its own.
[[noreturn]] void fail(const char* what) {
  ERR_clear_error();
  throw RuntimeError(fmt::format("OpenSSL: {}", what));
}

// The data pointer refers to the BIO's own buffer, so the text is copied while the BIO is alive.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string cert_to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("writing a certificate");
  return bio_text(bio.get());
}

std::string key_to_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("writing a private key");
  return bio_text(bio.get());
}

// The X509_PUBKEY still belongs to the certificate and is not freed here. The DER buffer is
// allocated by OpenSSL because `der` starts as null, and must go back through OPENSSL_free.
Bytes spki_of(X509* cert) {
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  unsigned char* der = nullptr;
  int n = pub ? i2d_X509_PUBKEY(pub, &der) : -1;
  if (n <= 0) fail("encoding a public key");
  Bytes out(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

Bytes tub_id_of_spki(BytesView spki_der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(spki_der.udata(), spki_der.size(), digest);
  // Keeps 20 of the 32 digest bytes, which base32 turns into exactly 32 characters.
  return Bytes(digest, 20);
}

// Needs `spki_der_` to be set first; both forms of the tub id follow from it and must change
// together.
void Identity::derive() {
  tub_id_ = tub_id_of_spki(spki_der_);
  tub_id_text_ = base32_encode(tub_id_);
}

Identity Identity::generate() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("generating a P-256 key");
  X509Ptr cert(X509_new());
  // X.509 counts versions from zero, so 2 means v3.
  if (!cert || X509_set_version(cert.get(), 2) != 1) fail("making a certificate");

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("random serial");
  // Clearing the top bit keeps the DER integer at 16 bytes or fewer; a set bit would need a
  // leading zero byte to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool serial_ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (!serial_ok) fail("setting the serial");

  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds))
    fail("setting the validity");
  if (X509_set_pubkey(cert.get(), key.get()) != 1) fail("setting the public key");

  // The tub id has to exist before the name is set, since it becomes the common name. It depends
  // on the public key alone, so the later name and signature do not alter it.
  Identity id;
  id.spki_der_ = spki_of(cert.get());
  id.derive();
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(id.tub_id_text_.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1)
    fail("setting the name");
  // Signing comes after every other field is set, because the signature covers them. X509_sign
  // returns the signature's length, so success is any positive number.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("signing the certificate");

  id.cert_pem_ = cert_to_pem(cert.get());
  id.key_pem_ = key_to_pem(key.get());
  return id;
}

Identity Identity::from_pem(std::string_view pem, std::string_view source) {
  auto corrupt = [&](std::string_view what) {
    ERR_clear_error();  // stale errors would confuse later TLS calls on this thread
    return CorruptIdentityError(fmt::format("{}: {}", source, what));
  };
  // This limit also keeps the size within the int that OpenSSL takes below.
  if (pem.size() > kMaxIdentityFile) throw corrupt("too large for a certificate and key");
  BioPtr cert_bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Each reader starts at the beginning of the text through its own BIO and skips blocks of other
  // kinds, so certificate and key may come in either order.
  BioPtr key_bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!cert_bio || !key_bio) fail("reading memory");
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) throw corrupt("no readable certificate");
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw corrupt("no readable private key");
  // Without this check a mismatched pair would load under the certificate's tub id with a key that
  // cannot prove it.
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    throw corrupt("the private key does not belong to the certificate");
  Identity id;
  id.spki_der_ = spki_of(cert.get());
  id.derive();
  // Written out afresh from the parsed objects, so text around the blocks in the source is
  // dropped.
  id.cert_pem_ = cert_to_pem(cert.get());
  id.key_pem_ = key_to_pem(key.get());
  return id;
}

Identity Identity::load_or_create(const std::filesystem::path& path) {
  std::optional<std::string> text = detail::read_small_file(path, kMaxIdentityFile);
  // An oversized file arrives here longer than the limit and is refused by from_pem, so it is
  // never overwritten.
  if (text) return from_pem(*text, path.string());
  Identity id = generate();
  const std::string pem = id.pem();
  // The file is written before the identity is returned, so an exception here keeps the caller
  // from using a tub id that was not stored.
  sys::write_file_through_sibling(*sys::posix_filesystem(), path.string(), BytesView(pem),
                                  sys::Access::owner_only);
  return id;
}

}  // namespace platform::rpc
