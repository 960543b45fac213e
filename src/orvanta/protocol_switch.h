// The one-port protocol switch: the node's main tub and its HTTPS storage
// server share one listening port.
//
//   auto sw = FoolscapOrHttps::install(tub, clock);      // before the tub starts
//   std::vector<std::string> nurls = sw->add_storage_server(storage_server, swissnum);
//
// Every incoming connection is held until its first 8 bytes have arrived (at
// most 30 seconds, then it is aborted). A connection that begins with
// "GET /id/" is a remote-object negotiation and goes to the tub with those
// bytes; any other becomes a TLS server connection with the tub's own
// certificate carrying the HTTP storage protocol, or is closed while no
// storage server is registered. Outgoing connections of the tub are not
// touched.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/base.h"

namespace platform::clock {
class Clock;
}
namespace platform::rpc {
class Tub;
struct Socket;
}  // namespace platform::rpc
namespace platform::web {
class Server;
class TlsServerContext;
}  // namespace platform::web

namespace orvanta {

namespace storage {
class StorageServer;
class HTTPServer;
}  // namespace storage

class FoolscapOrHttps : public std::enable_shared_from_this<FoolscapOrHttps> {
 public:
  // How long an incoming connection may take to send its first bytes, and
  // how many it must send.
  static constexpr double NEGOTIATION_TIMEOUT = 30;
  static constexpr size_t PREFIX_LENGTH = 8;
  // Time-outs of the HTTPS connections: waiting for the next request, for a
  // request's header (also the TLS handshake), and silence in a body.
  static constexpr double HTTPS_IDLE_TIMEOUT = 60;
  static constexpr double HTTPS_HEADER_TIMEOUT = 30;
  static constexpr double HTTPS_BODY_TIMEOUT = 60;

  // Installs the switch as the tub's connection acceptor; the tub keeps it
  // alive (the switch holds the tub only weakly).
  static std::shared_ptr<FoolscapOrHttps> install(const std::shared_ptr<platform::rpc::Tub>& tub,
                                                  platform::clock::Clock& clock);
  ~FoolscapOrHttps();

  // Serves the storage server over HTTPS under the swissnum; one NURL per
  // usable location hint of the tub (see storage_nurls).
  std::vector<std::string> add_storage_server(std::shared_ptr<storage::StorageServer> server,
                                              Bytes swissnum);

  // Ends every HTTPS connection and every connection still being told apart.
  void close();

  // The incoming connections whose first bytes are still awaited.
  size_t sniffing_count() const;
  // The HTTPS connections open now.
  size_t https_connection_count() const;

 private:
  FoolscapOrHttps(const std::shared_ptr<platform::rpc::Tub>& tub, platform::clock::Clock& clock);
  class Sniffer;
  void accept(std::unique_ptr<platform::rpc::Socket> socket);
  boost::asio::awaitable<void> sniff(std::shared_ptr<Sniffer> sniffer);

  std::weak_ptr<platform::rpc::Tub> tub_;
  platform::clock::Clock& clock_;
  std::shared_ptr<platform::web::TlsServerContext> tls_;
  std::shared_ptr<storage::HTTPServer> storage_;
  std::shared_ptr<platform::web::Server> web_;
  std::vector<std::weak_ptr<Sniffer>> sniffing_;
};

// The storage addresses of a server: for each location hint (split at
// commas) read as "kind:host:port", "pb://<pin>@<host>:<port>/<swissnum>#v=1"
// with scheme "pb" for "tcp" hints and "pb+tor" for "tor" hints whose host
// ends in ".onion". Hints of other kinds give nothing; hints whose host holds
// colons (IPv6 literals) or whose port is not a number are skipped and
// logged.
std::vector<std::string> storage_nurls(std::string_view location, std::string_view spki_pin,
                                       std::string_view swissnum);

}  // namespace orvanta
