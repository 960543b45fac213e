// A tub: one identity that exports objects under reference URLs, listens for
// connections and reaches other tubs.
//
//   auto tub = std::make_shared<Tub>(io.get_executor(), node_dir / "private" / "node.pem");
//   tub->listen_on("tcp:3456:interface=127.0.0.1");
//   tub->set_location("tcp:127.0.0.1:3456");
//   std::string furl = tub->register_reference(server, std::nullopt, private_dir / "storage.furl");
//   tub->start_service();
//   RemoteReferencePtr ref = co_await other->get_reference(furl);
//   auto r = other->connect_to(furl, [](RemoteReferencePtr ref) { ... });
//
// Everything runs on the loop thread of the executor given. Stopping the tub
// closes every listener and connection; references die with their
// disconnect notifications.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/bytes.h"
#include "platform/rpc/remote_reference.h"
#include "platform/service/service.h"

namespace platform::clock {
class Clock;
}

namespace platform::rpc {

class Referenceable;
class ConnectionHintHandler;
class ServerEndpoint;
struct Socket;
using SocketPtr = std::unique_ptr<Socket>;

namespace detail {
class TubImpl;
}

// How the current (or last) connection to a reference URL was made.
struct ConnectionInfo {
  // Per hint, as written in the URL: "connecting", "connected",
  // "failed: <reason>", "no handler for <type>", "cancelled", or a handler's
  // progress text.
  std::map<std::string, std::string> connectors;
  // Per hint that had a handler: the handler's description.
  std::map<std::string, std::string> connection_handlers;
  std::optional<std::string> winning_hint;
  std::optional<double> established_at;
  // Incoming connections are never used for outgoing calls, so this stays
  // empty.
  std::optional<std::string> listener_status;
};

enum class ReconnectionState { unstarted, connecting, connected, waiting };
// "unstarted", "connecting", "connected", "waiting".
std::string_view state_text(ReconnectionState state);

struct ReconnectionInfo {
  ReconnectionState state = ReconnectionState::unstarted;
  ConnectionInfo connection_info;
  std::optional<double> last_attempt;
  std::optional<double> next_attempt;
};

// Keeps a reference URL connected: connects, calls back on every new
// connection, and after a failure or a lost connection tries again after
// min(1 s * 1.5^n, 300 s) * (1 +- 0.1 random), n counting the failures since
// the last success.
class Reconnector {
 public:
  virtual ~Reconnector() = default;
  // No further attempts; an established connection stays as it is.
  virtual void stop_connecting() = 0;
  // While waiting: tries again now, with the delay back at its start.
  virtual void reset() = 0;
  virtual ReconnectionInfo get_reconnection_info() const = 0;
};

using OptionValue = std::variant<bool, int64_t, double, std::string>;

struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

class Tub : public service::Service {
 public:
  // An ephemeral tub (a fresh identity). Without a clock the tub uses a
  // real clock on `ex`.
  explicit Tub(boost::asio::any_io_executor ex, clock::Clock* clock = nullptr);
  // A persistent tub whose identity lives in `cert_file` (created when
  // absent; CorruptIdentityError when unusable).
  Tub(boost::asio::any_io_executor ex, const std::filesystem::path& cert_file,
      clock::Clock* clock = nullptr);
  ~Tub() override;

  // The tub id as base32 text and as its 20 bytes.
  const std::string& tub_id() const;
  const Bytes& tub_id_bytes() const;
  // The DER SubjectPublicKeyInfo of the tub's key.
  const Bytes& spki_der() const;
  // The certificate and key, for serving HTTPS with the same identity.
  TlsIdentity get_tls_identity() const;

  // "logLocalFailures", "logRemoteFailures" (bool); "keepaliveTimeout",
  // "disconnectTimeout" (seconds; 0 turns them off); "max-message" (the
  // largest frame accepted, bytes); "expose-remote-exception-types" and
  // "accept-gifts" (only false). Unknown names are a KeyError, wrong values
  // a ValueError.
  void set_option(std::string_view name, OptionValue value);
  // Where log lines go (local and remote failures); none by default.
  void set_log_function(std::function<void(const std::string&)> log);

  // Listens on a tcp endpoint description (platform/base/endpoint.h);
  // returns the bound port (useful with port 0). Accepting starts with the
  // tub.
  uint16_t listen_on(std::string_view description);
  // Adopts a bound (and possibly listening) TCP socket; returns its port.
  uint16_t listen_on_fd(int fd);
  void listen_on_endpoint(std::shared_ptr<ServerEndpoint> endpoint);
  // The comma-separated hints that reference URLs advertise.
  void set_location(std::string_view location);
  const std::string& get_location() const;
  // A TCP port number that is currently free.
  static uint16_t allocate_tcp_port();

  // Hands every accepted socket to `acceptor` instead of negotiating; the
  // acceptor passes the ones that are for this tub to accept_negotiation().
  void set_connection_acceptor(std::function<void(SocketPtr)> acceptor);
  // Negotiates on `socket`, whose first bytes the caller has already read.
  void accept_negotiation(SocketPtr socket, Bytes already_read);

  // Makes `object` reachable and returns its reference URL. The secret name
  // is, in order: the one in `furl_file` when that file exists, `name`, the
  // one the object already has, or a new one. `furl_file` is (re)written
  // with the URL at the current location (mode 0600). The tub keeps the
  // object alive. Needs a location.
  std::string register_reference(std::shared_ptr<Referenceable> object,
                                 std::optional<std::string> name = std::nullopt,
                                 std::optional<std::filesystem::path> furl_file = std::nullopt);

  // Connects (or reuses the live outgoing connection to that tub) and
  // resolves the URL's object. The tub must be running.
  boost::asio::awaitable<RemoteReferencePtr> get_reference(std::string furl);
  // Keeps `furl` connected, calling `on_connect` (on a later turn) with the
  // reference after every new connection. Starts with the tub.
  std::shared_ptr<Reconnector> connect_to(std::string furl,
                                          std::function<void(RemoteReferencePtr)> on_connect);

  void add_connection_hint_handler(std::string type, std::shared_ptr<ConnectionHintHandler> h);
  void remove_all_connection_hint_handlers();

  // The most output any open connection has had queued for its peer, in
  // bytes: what back-pressure keeps near its bound.
  size_t peak_unsent_output() const;
  // The output the open connections' peers have taken, in bytes: it grows
  // whenever one of them makes progress.
  uint64_t output_written() const;

  void start_service() override;
  boost::asio::awaitable<void> stop_service() override;
  void start() { start_service(); }
  boost::asio::awaitable<void> stop() { return stop_service(); }

 private:
  std::shared_ptr<detail::TubImpl> impl_;
};

}  // namespace platform::rpc
