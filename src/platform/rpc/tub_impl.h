// Internal to the rpc library: the state behind a Tub. Coroutines of the tub
// hold it through shared_ptr, so a Tub destroyed while they run leaves them
// a closed, inert state to finish against.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/base/loop_thread.h"
#include "platform/clock/clock.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/hints.h"
#include "platform/rpc/identity.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/tub.h"

namespace platform::rpc::detail {

inline constexpr double kNegotiationTimeout = 30;
inline constexpr uint64_t kDefaultMaxMessage = uint64_t{1} << 30;
// The hello frame is small; nothing larger is read before it.
inline constexpr uint64_t kMaxHello = 64 * 1024;

struct TubOptions {
  bool log_local_failures = true;
  bool log_remote_failures = true;
  double keepalive = 0;
  double disconnect = 0;
  uint64_t max_message = kDefaultMaxMessage;
};

// A socket between accept (or connect) and a working connection; closing it
// ends the negotiation.
struct Negotiation {
  std::unique_ptr<Stream> stream;
  clock::DelayedCall timeout;
  bool closed = false;
  void close();
};

struct Listener {
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::shared_ptr<ServerEndpoint> endpoint;
  bool accepting = false;
  bool closed = false;
};

// One hint of an attempt.
struct HintTry {
  std::string hint;
  asio::cancellation_signal cancel;
  bool connecting = false;  // inside the handler's connect
  bool cancelled = false;   // another hint won first
  std::shared_ptr<Negotiation> negotiation;
};

// One connection attempt to a tub, shared by everyone who asks for that tub
// meanwhile. Hints race; the first negotiated connection wins and the others
// are cancelled.
struct Attempt {
  Attempt() : result(std::make_shared<Promise<std::shared_ptr<Connection>>>()) {}
  std::string tub_id;
  std::shared_ptr<Promise<std::shared_ptr<Connection>>> result;
  std::shared_ptr<ConnectionInfo> info = std::make_shared<ConnectionInfo>();
  std::list<HintTry> tries;
  size_t remaining = 0;
  bool won = false;
  std::vector<std::string> failures;
  // Cancels the tries still running.
  void cancel_others(const HintTry* winner);
};

class ReconnectorImpl;

class TubImpl : public std::enable_shared_from_this<TubImpl> {
 public:
  TubImpl(asio::any_io_executor ex, Identity identity, clock::Clock* clock);
  ~TubImpl();

  asio::any_io_executor ex;
  std::unique_ptr<clock::Clock> own_clock;
  clock::Clock* clock;
  Identity identity;
  asio::ssl::context ssl;
  TubOptions options;
  std::function<void(const std::string&)> log_fn;
  std::string location;
  bool location_set = false;
  bool running = false;
  bool shut_down = false;
  // The tub is used from its loop's thread only.
  LoopThreadCheck loop_check;

  std::map<std::string, std::shared_ptr<Referenceable>> registered;
  std::map<std::string, std::shared_ptr<ConnectionHintHandler>> handlers;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::function<void(SocketPtr)> acceptor;
  std::set<std::shared_ptr<Negotiation>> negotiations;
  std::set<std::shared_ptr<Connection>> connections;
  // What the connections' partly received large frames may hold.
  std::shared_ptr<FrameBudget> frame_budget = FrameBudget::node_wide();
  std::map<std::string, std::weak_ptr<Connection>> outgoing;
  std::map<std::string, std::shared_ptr<Attempt>> attempts;
  std::vector<std::weak_ptr<ReconnectorImpl>> reconnectors;

  void log(const std::string& line) const {
    if (log_fn) log_fn(line);
  }
  // The object registered under `swissnum`, or nullptr.
  std::shared_ptr<Referenceable> lookup(const std::string& swissnum) const;

  void start_listener(const std::shared_ptr<Listener>& listener);
  asio::awaitable<void> accept_loop(std::shared_ptr<Listener> listener);
  void on_accepted(SocketPtr socket);
  void accept_negotiation(SocketPtr socket, Bytes already_read);
  asio::awaitable<void> serve_negotiation(SocketPtr socket, Bytes already_read);
  // Preamble, TLS and hello as the client; the peer must be `tub_id`.
  asio::awaitable<ConnectionInit> negotiate_client(const std::shared_ptr<Negotiation>& n,
                                                   const std::string& tub_id);
  // Hello exchange on a TLS stream.
  asio::awaitable<ConnectionInit> exchange_hello(Negotiation& n);
  std::shared_ptr<Connection> add_connection(ConnectionInit init);
  void connection_closed(const std::shared_ptr<Connection>& conn);

  // A connection to `tub_id` (reused or new); `on_info` learns which
  // connection information describes it.
  asio::awaitable<std::shared_ptr<Connection>> get_connection(
      const std::string& tub_id, const std::vector<std::string>& hints,
      const std::function<void(std::shared_ptr<ConnectionInfo>)>& on_info);
  asio::awaitable<void> try_hint(std::shared_ptr<Attempt> attempt, HintTry* t);
  void hint_done(const std::shared_ptr<Attempt>& attempt);
  asio::awaitable<RemoteReferencePtr> get_reference(
      std::string furl, std::function<void(std::shared_ptr<ConnectionInfo>)> on_info);

  void start();
  void shutdown(const std::string& reason);
  std::shared_ptr<Negotiation> track(std::unique_ptr<Stream> stream);
  void untrack(const std::shared_ptr<Negotiation>& n);

  // The completion handler for spawned work: failures are logged.
  auto log_failure(std::string what) {
    return [self = weak_from_this(), what = std::move(what)](std::exception_ptr e) {
      if (!e) return;
      auto s = self.lock();
      if (!s) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        s->log(what + ": " + x.what());
      } catch (...) {
        s->log(what + ": unknown failure");
      }
    };
  }
};

}  // namespace platform::rpc::detail
