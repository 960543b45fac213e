/*
 * Reaches an I2P router through its SAM bridge, to open outgoing streams, accept incoming ones and
 * allocate an address for a new node. A handler or listener holds a Session, which stays idle
 * until a first connect or accept asks for its id. A control connection then registers the
 * session, and streams use further connections that name this id. The provider hands its cancel
 * group to its sessions, so a stop ends the bridge steps run through it. Settings for a listening
 * node are checked in create(), those for outgoing streams in get_client_endpoint().
 */
#include "orvanta/util/i2p_provider.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <filesystem>
#include <ostream>
#include <set>

#include "orvanta/util/deferredutil.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/iputil.h"
#include "orvanta/util/log.h"
#include "platform/clock/clock.h"
#include "platform/i2p/sam.h"
#include "platform/rpc/socket.h"

namespace orvanta::util::i2p_provider {

namespace asio = boost::asio;
using platform::i2p::SamConnection;
using platform::rpc::ConnectionHintHandler;
using platform::rpc::SocketPtr;

namespace {

// Given to the connects and to the opening of a stream. The wait for a peer in accept() has no
// such limit, as a quiet listener may wait for long.
constexpr double kSamStepTimeout = 120;
// The text of the error that a cancelled step, or one begun after the stop, ends with.
constexpr const char* kStopped = "the I2P provider has stopped";

std::string escape_colons(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ':') out += '\\';
    out += c;
  }
  return out;
}

// Eight bytes give sixteen hex digits, 22 characters with the prefix. The "02" keeps a leading
// zero, so that 0x0a is written "0a" and the length stays fixed. The id has no spaces, which would
// end the value in a SAM command line.
std::string new_session_id() {
  unsigned char raw[8];
  RAND_bytes(raw, sizeof raw);
  std::string id = "quarn-";
  for (unsigned char c : raw) id += fmt::format("{:02x}", c);
  return id;
}

// One SAM stream session, made on first use and kept while its control
// connection lives; a failed attempt is not kept, so the next use tries
// again.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(platform::clock::Clock& clock, std::string sam_port, std::optional<std::string> key_file,
          CancelGroup steps)
      : clock_(clock),
        sam_port_(std::move(sam_port)),
        key_file_(std::move(key_file)),
        steps_(std::move(steps)) {}

  platform::clock::Clock& clock() { return clock_; }
  const std::string& sam_port() const { return sam_port_; }
  // The provider's steps with the bridge, which its stop cancels.
  CancelGroup& steps() { return steps_; }

  // The session's id, once the bridge has made it.
  asio::awaitable<std::string> id() {
    // A null ready_ means that no attempt is under way or has succeeded. It is set before the
    // coroutine starts, so callers that arrive meanwhile wait for the same attempt instead of
    // opening a second session.
    if (!ready_) {
      ready_ = std::make_shared<OneShotObserverList<std::string>>();
      auto done = ready_;
      std::weak_ptr<Session> self = weak_from_this();
      // The attempt runs as a coroutine of its own, not inside the first caller's, because other
      // callers may be waiting for it too. The callback holds the observer list itself but the
      // session only weakly, so it can report even when the session is gone.
      asio::co_spawn(
          clock_.get_executor(), steps_.run(create(shared_from_this())),
          [done, self](std::exception_ptr e, std::string id) {
            if (e) {
              // Each use tries again; the reason would be lost in
              // the retries without this.
              log::err(e, "the I2P SAM session could not be opened", {{"facility", "quarn.i2p"}});
              // Clearing comes before fire_error, so a waiter that wakes and calls id() again
              // starts a new attempt instead of getting the old failure. The comparison keeps a
              // late callback from clearing a newer attempt.
              if (auto s = self.lock(); s && s->ready_ == done) s->ready_.reset();
              done->fire_error(e);
            } else {
              done->fire(std::move(id));
            }
          });
    }
    // A failing attempt resets the member while this coroutine is suspended; the local copy keeps
    // the list alive until the wait is over.
    auto waiting = ready_;
    co_return co_await waiting->when_fired();
  }

 private:
  // Holds the session for as long as it runs.
  static asio::awaitable<std::string> create(std::shared_ptr<Session> self) {
    // Without a key file the bridge is asked for a temporary destination, which is enough for
    // outgoing streams.
    std::string destination = "TRANSIENT";
    if (self->key_file_) {
      // The file is read on each attempt, so a retry sees a changed key. Trailing line ends and
      // spaces must go, since a SAM command is a single line: "KEY==\n" is sent as "KEY==". The
      // "=" padding belongs to the key and stays.
      std::string key = to_text(util::read(*self->key_file_));
      while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' '))
        key.pop_back();
      destination = key;
    }
    // A fresh id for each attempt, so a retry cannot clash with an id the bridge still remembers.
    std::string id = new_session_id();
    SamConnection sam =
        co_await SamConnection::connect(self->clock_, self->sam_port_, kSamStepTimeout);
    co_await sam.session_create(id, destination);
    // The bridge ends a SAM session when its control connection closes, so the connection must
    // move into the member before this coroutine ends. If an earlier step throws, the local one is
    // destroyed and nothing is kept.
    self->control_ = std::make_unique<SamConnection>(std::move(sam));
    co_return id;
  }

  platform::clock::Clock& clock_;
  std::string sam_port_;
  std::optional<std::string> key_file_;
  std::shared_ptr<OneShotObserverList<std::string>> ready_;
  std::unique_ptr<SamConnection> control_;
  CancelGroup steps_;
};

// Opens streams for one client endpoint. Its connects share one session, and so one local
// destination, while each stream gets its own connection to the bridge.
class SamHandler final : public ConnectionHintHandler {
 public:
  explicit SamHandler(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  asio::awaitable<SocketPtr> connect(std::string hint,
                                     std::function<void(std::string)> /*status*/) override {
    // "i2p:HOST" or "i2p:HOST:PORT"; SAM streams have no ports.
    if (!hint.starts_with("i2p:")) throw ValueError(fmt::format("not an I2P hint: '{}'", hint));
    std::string host = hint.substr(4);
    // Without a port, find() gives npos and substr() keeps the whole text. "i2p:abcd.b32.i2p:3457"
    // and "i2p:abcd.b32.i2p" both give "abcd.b32.i2p".
    host = host.substr(0, host.find(':'));
    std::string id = co_await session_->id();
    // Run through the group even when the session is long since open, so that a stop ends a
    // pending open and later ones are refused.
    auto s = co_await session_->steps().run(SamConnection::stream_connect(
        session_->clock(), session_->sam_port(), id, host, kSamStepTimeout));
    co_return std::make_unique<platform::rpc::Socket>(std::move(s));
  }
  std::string describe() const override { return "i2p"; }

 private:
  std::shared_ptr<Session> session_;
};

class RefusingHandler final : public ConnectionHintHandler {
 public:
  asio::awaitable<SocketPtr> connect(std::string, std::function<void(std::string)>) override {
    throw NotImplementedError("[i2p] launch is under development.");
    // Not reached, but it makes the function a coroutine: the error then comes when the result is
    // awaited, not from the call itself.
    co_return nullptr;
  }
  std::string describe() const override { return "i2p"; }
};

// Each accept() yields one stream over its own bridge connection. Until that connection is made,
// close() ends the accept through the cancel group; after that it closes the connection, found in
// waiting_. The endpoint must outlive an accept under way, which uses its members after each
// suspension.
class SamServerEndpoint final : public platform::rpc::ServerEndpoint {
 public:
  explicit SamServerEndpoint(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  // Each step is bounded in time except the wait for a peer; close() ends
  // them all at once.
  asio::awaitable<SocketPtr> accept() override {
    // Must come before session_ is copied, because close() leaves it null.
    check_open();
    std::shared_ptr<Session> session = session_;  // close() drops the endpoint's
    std::string id = co_await session->id();
    // close() may have run during the suspension, so the check is repeated after each wait, before
    // more is asked of the bridge.
    check_open();
    auto sam = std::make_shared<SamConnection>(co_await session->steps().run(
        SamConnection::connect(session->clock(), session->sam_port(), kSamStepTimeout)));
    check_open();
    waiting_.insert(sam);
    // Takes the connection out of the set on return and on a throw alike, so close() meets only
    // those still waiting.
    struct Forget {
      std::set<std::shared_ptr<SamConnection>>& waiting;
      std::shared_ptr<SamConnection> sam;
      ~Forget() { waiting.erase(sam); }
    } forget{waiting_, sam};
    auto s = co_await sam->stream_accept(id);
    co_return std::make_unique<platform::rpc::Socket>(std::move(s));
  }
  void close() override {
    // Set first, so that an accept woken by the steps below finds the endpoint closed. A second
    // close() finds session_ null and skips the cancel.
    closed_ = true;
    if (session_) session_->steps().cancel();
    session_.reset();
    for (const auto& sam : waiting_) sam->close();
  }

 private:
  void check_open() const {
    if (closed_) throw RuntimeError("the I2P listener is closed");
  }

  std::shared_ptr<Session> session_;
  std::set<std::shared_ptr<SamConnection>> waiting_;
  bool closed_ = false;
};

// The [i2p] section of a new node (built outside the coroutine: GCC 12
// mishandles initializer lists in them).
ListenerConfig::Section i2p_section(const std::string& sam_port) {
  // These values pass the checks create() makes for dest = true. The key path is relative to the
  // node's directory and must match the file create_config() writes.
  return {
      {"sam.port", sam_port},
      {"dest", "true"},
      {"dest.port", std::to_string(kDestinationPort)},
      {"dest.private_key_file", (std::filesystem::path("private") / "i2p_dest.privkey").string()},
  };
}

}  // namespace

bool is_available() { return true; }
bool can_hide_ip() { return true; }

Provider::Provider(platform::clock::Clock& clock, Config config)
    : clock_(clock), config_(std::move(config)), steps_(kStopped) {}

boost::asio::awaitable<void> Provider::stop_service() {
  steps_.cancel();
  co_await MultiService::stop_service();
}

Listener Provider::get_listener() {
  // The key path is given as configured, not resolved against the node's directory as
  // server_endpoint() does.
  return "i2p:" + escape_colons(config_.get_config("i2p", "dest.private_key_file")) + ":" +
         escape_colons(config_.get_config("i2p", "dest.port")) + ":api=SAM:apiEndpoint=" +
         escape_colons(config_.get_config("i2p", "sam.port", kDefaultSamPort));
}

std::shared_ptr<platform::rpc::ServerEndpoint> Provider::server_endpoint() {
  std::string key_file =
      config_.get_config_path({config_.get_config("i2p", "dest.private_key_file")});
  // Nothing is sent or read yet: the bridge is contacted and the key file opened at the first
  // accept().
  auto session = std::make_shared<Session>(
      clock_, config_.get_config("i2p", "sam.port", kDefaultSamPort), key_file, steps_);
  return std::make_shared<SamServerEndpoint>(std::move(session));
}

std::shared_ptr<ConnectionHintHandler> Provider::get_client_endpoint() {
  if (!config_.get_config_boolean("i2p", "enabled", true)) return nullptr;
  std::optional<std::string> key_file;
  if (auto k = config_.get_config("i2p", "dest.private_key_file", std::nullopt))
    key_file = config_.get_config_path({*k});
  bool launch = config_.get_config_boolean("i2p", "launch", false);
  if (auto sam = config_.get_config("i2p", "sam.port", std::nullopt)) {
    if (launch) throw ValueError("quarn.cfg [i2p] must not set both sam.port and launch");
    // The parsed result is dropped; the call matters only for what it throws on a bad endpoint,
    // before a handler is made.
    platform::tor::parse_client_endpoint(*sam);
    return std::make_shared<SamHandler>(std::make_shared<Session>(clock_, *sam, key_file, steps_));
  }
  if (launch) return std::make_shared<RefusingHandler>();
  return std::make_shared<SamHandler>(
      std::make_shared<Session>(clock_, kDefaultSamPort, key_file, steps_));
}

// Without dest = true nothing is checked here, and a clash of sam.port with launch comes up in
// get_client_endpoint(). With it, the order of the checks decides which error is reported when
// several apply.
std::shared_ptr<Provider> create(platform::clock::Clock& clock, const Config& config) {
  if (config.get_config_boolean("i2p", "dest", false)) {
    bool sam = config.get_config("i2p", "sam.port", std::nullopt).has_value();
    bool launch = config.get_config_boolean("i2p", "launch", false);
    bool configdir = config.get_config("i2p", "i2p.configdir", std::nullopt).has_value();
    if (!sam && !launch && !configdir)
      throw ValueError(
          "[i2p] dest = true, but we have neither sam.port= nor launch=true nor configdir=");
    if (sam && launch) throw ValueError("quarn.cfg [i2p] must not set both sam.port and launch");
    if (launch) throw NotImplementedError("[i2p] launch is under development.");
    for (const char* key : {"dest.port", "dest.private_key_file"}) {
      if (!config.get_config("i2p", key, std::nullopt))
        throw ValueError(
            fmt::format("[i2p] dest = true, but dest.{}= is missing", std::string(key).substr(5)));
    }
  }
  return std::make_shared<Provider>(clock, config);
}

asio::awaitable<ListenerConfig> create_config(platform::clock::Clock& clock,
                                              const ListenerOptions& options) {
  if (options.i2p_launch) throw NotImplementedError("--i2p-launch is under development.");
  std::ostream& out = *options.out;
  out << "connecting to I2P (to allocate .i2p address)..\n";
  out.flush();
  std::string sam_port = options.i2p_sam_port.value_or(kDefaultSamPort);
  // Declared outside the try block so the connection outlives it; it stays empty when the connect
  // fails.
  std::optional<SamConnection> sam;
  try {
    sam.emplace(co_await SamConnection::connect(clock, sam_port, kSamStepTimeout));
  } catch (const Error& e) {
    out << fmt::format("Unable to reach I2P SAM API at '{}': {}\n", sam_port, e.message());
  } catch (const std::exception& e) {
    out << fmt::format("Unable to reach I2P SAM API at '{}': {}\n", sam_port, e.what());
  }
  // Both handlers fall through to here: the cause goes to the output, and the caller gets one
  // fixed error.
  if (!sam) throw ValueError("unable to reach any default I2P SAM port");
  out << "I2P connection established\n";
  out << "allocating .i2p address...\n";
  out.flush();
  platform::i2p::Destination dest = co_await sam->dest_generate();
  sam->close();
  const std::string private_dir = (std::filesystem::path(options.basedir) / "private").string();
  // Written before the configuration is returned, so a failed write yields no configuration that
  // names a missing key. Only the public address goes into the location below.
  write_secret_file(private_dir + "/i2p_dest.privkey", dest.priv);
  out << ".i2p address allocated\n";

  ListenerConfig config;
  config.tub_ports.push_back("listen:i2p");
  config.tub_locations.push_back(fmt::format("i2p:{}:{}", dest.b32_host(), kDestinationPort));
  config.node_config.emplace_back("i2p", i2p_section(sam_port));
  co_return config;
}

}  // namespace orvanta::util::i2p_provider
