/*
 * Pins a public key by hashing its DER form and encoding the digest, and builds the TLS context
 * that a server's connections share. The context's set-up steps share one error code and each runs
 * only while it is clear, so the exception reports the first failure.
 */
#include "platform/web/tls.h"

#include <openssl/evp.h>

#include <boost/asio/ssl/context.hpp>

#include "platform/base/error.h"
#include "platform/web/base64.h"

namespace platform::web {

namespace ssl = boost::asio::ssl;

Bytes spki_sha256(BytesView spki_der) {
  Bytes digest(32, 0);
  unsigned int len = 0;
  if (EVP_Digest(spki_der.data(), spki_der.size(), digest.udata(), &len, EVP_sha256(), nullptr) !=
          1 ||
      len != 32)
    throw RuntimeError("SHA-256 failed");
  return digest;
}

std::string spki_pin(BytesView spki_der) {
  // The 32-byte digest gives 43 characters, as the single '=' of padding is left off.
  return base64url_encode_unpadded(spki_sha256(spki_der));
}

TlsServerContext::TlsServerContext(std::string_view certificate_pem,
                                   std::string_view private_key_pem)
    : ctx_(std::make_unique<ssl::context>(ssl::context::tls_server)) {
  boost::system::error_code ec;
  ctx_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                        ssl::context::single_dh_use,
                    ec);
  if (!ec)
    ctx_->use_certificate_chain(boost::asio::buffer(certificate_pem.data(), certificate_pem.size()),
                                ec);
  // The key is loaded after the certificate, so that OpenSSL can refuse a key that does not match
  // it.
  if (!ec)
    ctx_->use_private_key(boost::asio::buffer(private_key_pem.data(), private_key_pem.size()),
                          ssl::context::pem, ec);
  if (ec) throw ValueError("unusable TLS certificate or key: " + ec.message());
  ctx_->set_verify_mode(ssl::verify_none);
}

// Defined here because the header only declares ssl::context, and unique_ptr needs the complete
// type to delete it.
TlsServerContext::~TlsServerContext() = default;

}  // namespace platform::web
