// TLS settings for HTTPS servers, and the public-key pin of RFC 7469 that
// clients check servers by.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"

namespace boost::asio::ssl {
class context;
}

namespace platform::web {

// The SHA-256 digest of a DER SubjectPublicKeyInfo.
Bytes spki_sha256(BytesView spki_der);
// The pin of a key: URL-safe base64 of spki_sha256, without padding.
std::string spki_pin(BytesView spki_der);

// A server's certificate and key (TLS 1.2 or later; no client
// certificates asked for). Shared by every connection it serves.
class TlsServerContext {
 public:
  // ValueError when the PEM texts cannot be used.
  TlsServerContext(std::string_view certificate_pem, std::string_view private_key_pem);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  boost::asio::ssl::context& native() { return *ctx_; }

 private:
  std::unique_ptr<boost::asio::ssl::context> ctx_;
};

}  // namespace platform::web
