// For tests: a real storage server answering the HTTP storage protocol on a
// loopback HTTPS port, and its storage address.
#pragma once

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/storage/http_server.h"
#include "orvanta/storage/server.h"
#include "platform/web/base64.h"
#include "platform/web/server.h"
#include "platform/web/test_support.h"
#include "platform/web/tls.h"

namespace orvanta::storage::testing {

// The server is created with these bytes and the nurl ends in the same text, so a client that
// follows the nurl presents what the server expects.
inline const Bytes kTestSwissnum("abcdefghijklmnopqrstuvwxyz234567");

// Members are declared in the order they are built, so destruction runs backwards: the listener
// goes before the web server, handler and storage behind it.
struct LoopbackHttpStorage {
  LoopbackHttpStorage(
      boost::asio::io_context& io, platform::clock::Clock& clock, const std::filesystem::path& dir,
      StorageServerOptions storage_options = {}, HTTPServerOptions http_options = {},
      platform::web::testing::TestCertificate cert = platform::web::testing::make_certificate(),
      std::function<platform::web::Handler(platform::web::Handler)> wrap = {})
      : certificate(std::move(cert)) {
    storage = StorageServer::create((dir / "storage").string(), Nodeid(Bytes(20, 'n')), clock,
                                    std::move(storage_options));
    http = HTTPServer::create(storage, kTestSwissnum, std::move(http_options));
    platform::web::Handler handler = http->handler();
    // A test can pass wrap to put its own handler in front of the real one; an empty function
    // leaves the real one in place.
    if (wrap) handler = wrap(std::move(handler));
    web = platform::web::Server::create(std::move(handler), clock);
    // The listener is optional only so that it can be built here, once web exists.
    listener.emplace(io, web,
                     std::make_shared<platform::web::TlsServerContext>(
                         certificate.certificate_pem, certificate.private_key_pem));
    // Comes last because the port is read from the listener. The pin is taken from the certificate
    // that the TLS context serves.
    nurl = fmt::format("pb://{}@127.0.0.1:{}/{}#v=1", platform::web::spki_pin(certificate.spki_der),
                       listener->port(), kTestSwissnum.as_chars());
  }

  uint16_t port() const { return listener->port(); }

  platform::web::testing::TestCertificate certificate;
  std::shared_ptr<StorageServer> storage;
  std::shared_ptr<HTTPServer> http;
  std::shared_ptr<platform::web::Server> web;
  std::optional<platform::web::testing::LoopbackListener> listener;
  std::string nurl;
};

}  // namespace orvanta::storage::testing
