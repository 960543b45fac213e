/*
 * Connects a node to Tor in both directions: outgoing hints are dialled through a SOCKS port, and
 * incoming connections arrive through an onion service that forwards to a local port. Provider
 * holds the shared state: launched_ and started_ are one-time results that many callers can await,
 * and stopped_ is checked again after waits, because a stop can arrive during them. A provider is
 * made by create(), started, then stopped once for good. create_config runs earlier, for a new
 * node, and produces the key file and settings that a provider later reads.
 */
#include "orvanta/util/tor_provider.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <filesystem>
#include <ostream>

#include "orvanta/util/fileutil.h"
#include "orvanta/util/iputil.h"
#include "orvanta/util/log.h"
#include "platform/clock/clock.h"
#include "platform/rpc/socket.h"
#include "platform/tor/socks.h"

namespace orvanta::util::tor_provider {

namespace asio = boost::asio;
using platform::rpc::ConnectionHintHandler;
using platform::rpc::SocketPtr;

namespace {

const char* kDefaultSocks = "tcp:127.0.0.1:9050";
// Both the reason given to steps_ and the text of the errors thrown after a stop, so either way a
// caller reads the same message.
constexpr const char* kStopped = "the Tor provider has stopped";

// The host and port of a "tor:HOST:PORT" or "tcp:HOST:PORT" hint.
std::pair<std::string, uint16_t> hint_address(const std::string& hint) {
  // Splits at the first and last colon so that the colons of an IPv6 host stay in the host:
  // "tor:[::1]:80" gives "::1" and 80.
  size_t type_end = hint.find(':');
  size_t port_start = hint.rfind(':');
  if (type_end == std::string::npos || port_start == type_end)
    throw ValueError(fmt::format("unparseable hint for Tor: '{}'", hint));
  std::string host = hint.substr(type_end + 1, port_start - type_end - 1);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  // Borrows the endpoint parser for the port by putting a fixed address before it; only ep.port is
  // used.
  platform::tor::Endpoint ep =
      platform::tor::parse_client_endpoint("tcp:127.0.0.1:" + hint.substr(port_start + 1));
  // Tested after the brackets are removed, so "tor:[]:80" is refused as well.
  if (host.empty()) throw ValueError(fmt::format("unparseable hint for Tor: '{}'", hint));
  return {host, ep.port};
}

// Reaches hints through a SOCKS endpoint that `find_socks` gives.
class SocksHandler final : public ConnectionHintHandler {
 public:
  using FindSocks = std::function<asio::awaitable<std::string>(std::function<void(std::string)>)>;
  SocksHandler(platform::clock::Clock& clock, CancelGroup steps, FindSocks find_socks)
      : clock_(clock), steps_(std::move(steps)), find_socks_(std::move(find_socks)) {}

  asio::awaitable<SocketPtr> connect(std::string hint,
                                     std::function<void(std::string)> status) override {
    // The hint is parsed before anything is awaited, so a malformed one fails without launching or
    // contacting Tor.
    auto [host, port] = hint_address(hint);
    // Asked on every connect, since the endpoint may be known only once Tor is up. Cancelling
    // steps_ ends this wait, not a launch, which get_tor_instance spawns on its own.
    std::string socks = co_await steps_.run(find_socks_(status));
    platform::tor::Endpoint ep = platform::tor::parse_client_endpoint(socks);
    if (ep.kind != platform::tor::Endpoint::Kind::tcp)
      throw ValueError(fmt::format("Tor's SOCKS endpoint '{}' is not TCP", socks));
    // The host goes to the proxy as text with no lookup here; an .onion name has no ordinary DNS
    // address.
    auto s = co_await steps_.run(
        platform::tor::socks5_connect(clock_, ep.host, ep.port, host, port, kTorStepTimeout));
    co_return std::make_unique<platform::rpc::Socket>(std::move(s));
  }
  std::string describe() const override { return "tor"; }

 private:
  // Held by reference, so the clock must outlive the handler.
  platform::clock::Clock& clock_;
  CancelGroup steps_;
  FindSocks find_socks_;
};

std::shared_ptr<ConnectionHintHandler> fixed_socks(platform::clock::Clock& clock, CancelGroup steps,
                                                   std::string endpoint) {
  platform::tor::parse_client_endpoint(endpoint);  // refuses a bad one at start
  return std::make_shared<SocksHandler>(
      clock, std::move(steps),
      [endpoint](std::function<void(std::string)>) -> asio::awaitable<std::string> {
        co_return endpoint;
      });
}

// The --tor-control-port value alone, else the usual places of a system Tor.
std::vector<std::string> control_ports_to_try(const std::optional<std::string>& given) {
  if (given) return {*given};
  return {"unix:/var/run/tor/control", "tcp:127.0.0.1:9051", "tcp:127.0.0.1:9151"};
}

// Relative to the node's directory, unlike the full path that create_config writes the key to;
// add_onion_service resolves it through get_config_path.
std::string private_subpath(std::string_view name) {
  return (std::filesystem::path("private") / name).string();
}

// The first control port of `candidates` that answers, with the failures
// printed on the way.
asio::awaitable<std::shared_ptr<platform::tor::TorControl>> connect_first(
    platform::clock::Clock& clock, const std::vector<std::string>& candidates, std::ostream& out,
    std::string& which) {
  for (const std::string& endpoint : candidates) {
    std::exception_ptr failure;
    try {
      auto control = co_await platform::tor::TorControl::connect(clock, endpoint);
      // Tells the caller which candidate answered, so that it can be saved in the node's
      // configuration.
      which = endpoint;
      co_return control;
    } catch (const Error& e) {
      out << fmt::format("Unable to reach Tor at '{}': {}\n", endpoint, e.message());
    } catch (const std::exception& e) {
      out << fmt::format("Unable to reach Tor at '{}': {}\n", endpoint, e.what());
    }
  }
  throw ValueError("unable to reach any default Tor control port");
}

}  // namespace

bool is_available() { return true; }
bool can_hide_ip() { return true; }

Provider::Provider(platform::clock::Clock& clock, Config config)
    : clock_(clock), config_(std::move(config)), steps_(kStopped) {}

Provider::~Provider() = default;

// The port must be the one add_onion_service names as its target, and both read onion.local_port.
// Listening on loopback is enough, as Tor connects from this machine.
Listener Provider::get_listener() {
  std::string local = config_.get_config("tor", "onion.local_port");
  return fmt::format("tcp:{}:interface=127.0.0.1", local);
}

std::shared_ptr<ConnectionHintHandler> Provider::get_client_endpoint() {
  if (!config_.get_config_boolean("tor", "enabled", true)) return nullptr;
  // The order of these cases sets the precedence: launch wins over socks.port, which wins over
  // control.port.
  if (config_.get_config_boolean("tor", "launch", false)) {
    // A weak pointer, so that a handler still held elsewhere does not keep the provider alive.
    // shared_from_this() needs a provider owned by a shared_ptr, as create() makes it.
    std::weak_ptr<Provider> self = std::static_pointer_cast<Provider>(shared_from_this());
    return std::make_shared<SocksHandler>(
        clock_, steps_,
        [self](std::function<void(std::string)> status) -> asio::awaitable<std::string> {
          // Held across the wait below, so the provider cannot be destroyed while Tor is coming
          // up.
          auto p = self.lock();
          if (!p) throw RuntimeError("the Tor provider is gone");
          // Only the connect that sets off the launch reports this; get_tor_instance sets
          // launched_ right after.
          if (!p->launched_) status("launching Tor");
          std::shared_ptr<TorInstance> tor = co_await p->get_tor_instance();
          co_return fmt::format("tcp:127.0.0.1:{}", tor->launched->socks_port);
        });
  }
  if (auto socks = config_.get_config("tor", "socks.port", std::nullopt))
    return fixed_socks(clock_, steps_, *socks);
  if (auto control = config_.get_config("tor", "control.port", std::nullopt)) {
    platform::tor::parse_client_endpoint(*control);
    // The answer is kept on the heap because the lambda's own captures are const. It is filled
    // only on success, so a failed query is repeated by the next connect, while later connects
    // reuse a good answer.
    auto cached = std::make_shared<std::optional<std::string>>();
    platform::clock::Clock* clock = &clock_;
    std::string endpoint = *control;
    return std::make_shared<SocksHandler>(
        clock_, steps_,
        [clock, endpoint,
         cached](std::function<void(std::string)>) -> asio::awaitable<std::string> {
          if (!*cached) {
            auto tor = co_await platform::tor::TorControl::connect(*clock, endpoint);
            *cached = co_await tor->socks_endpoint();
          }
          co_return **cached;
        });
  }
  return fixed_socks(clock_, steps_, kDefaultSocks);
}

asio::awaitable<std::shared_ptr<TorInstance>> Provider::launch() {
  platform::tor::LaunchOptions options;
  options.executable = config_.get_config("tor", "tor.executable", "");
  options.data_dir = config_.get_private_path({"tor-statedir"});
  options.control_path = config_.get_private_path({"tor.control"});
  // The port is picked here rather than by Tor, so handlers can read it from the launched
  // instance.
  options.socks_port = allocate_tcp_port();
  platform::tor::LaunchedTor launched = co_await platform::tor::launch_tor(clock_, options);
  if (stopped_) {
    // The provider stopped while Tor came up: nothing may use it now.
    co_await platform::tor::end_tor(clock_, launched);
    throw RuntimeError(kStopped);
  }
  auto instance = std::make_shared<TorInstance>();
  // Copied out before the next line moves `launched` away.
  instance->control = launched.control;
  instance->launched = std::move(launched);
  co_return instance;
}

asio::awaitable<std::shared_ptr<TorInstance>> Provider::get_tor_instance() {
  if (stopped_) throw RuntimeError(kStopped);
  if (config_.get_config_boolean("tor", "launch", false)) {
    if (!launched_) {
      // Set before the launch is spawned, with no wait in between, so callers that arrive
      // meanwhile join this launch rather than start a second Tor. It is never reset, so a failed
      // launch is not tried again.
      launched_ = std::make_shared<OneShotObserverList<std::shared_ptr<TorInstance>>>();
      auto done = launched_;
      // The completion handler holds this pointer to keep the provider alive while launch() uses
      // its members.
      auto self = std::static_pointer_cast<Provider>(shared_from_this());
      asio::co_spawn(clock_.get_executor(), launch(),
                     [done, self](std::exception_ptr e, std::shared_ptr<TorInstance> tor) {
                       if (e) {
                         done->fire_error(e);
                       } else {
                         done->fire(std::move(tor));
                       }
                     });
    }
    auto waiting = launched_;
    co_return co_await waiting->when_fired();
  }
  // Without launch, each call opens a connection of its own. `launched` stays empty, which tells
  // add_onion_service that it must close the connection on failure.
  std::string endpoint = config_.get_config("tor", "control.port");
  auto instance = std::make_shared<TorInstance>();
  instance->control = co_await steps_.run(platform::tor::TorControl::connect(clock_, endpoint));
  co_return instance;
}

asio::awaitable<void> Provider::add_onion_service() {
  std::shared_ptr<TorInstance> tor = co_await get_tor_instance();
  // A stop may have come during the wait. A launched Tor is left alone here because stop_service
  // ends it; a plain control connection is closed at once.
  if (stopped_) {
    if (!tor->launched) tor->control->close();
    throw RuntimeError(kStopped);
  }
  std::string key_file =
      config_.get_config_path({config_.get_config("tor", "onion.private_key_file")});
  std::string key = to_text(util::read(key_file));
  // Drops the line end and blanks that a key file may end with, so that they are not sent to Tor
  // as part of the key.
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' '))
    key.pop_back();
  std::string ports =
      fmt::format("{} 127.0.0.1:{}", config_.get_config("tor", "onion.external_port"),
                  config_.get_config("tor", "onion.local_port"));
  // A cancelled add leaves no service behind: Tor removes it with the
  // control connection, or with the Tor that stop then ends.
  platform::tor::OnionService service;
  try {
    service = co_await steps_.run(tor->control->add_onion(ports, key));
  } catch (...) {
    if (!tor->launched) tor->control->close();
    throw;
  }
  // Kept even when a stop came meanwhile: that stop waits for this start and
  // removes the service.
  onion_instance_ = tor;
  onion_service_id_ = service.service_id;
}

void Provider::start_service() {
  // Stopping ends what the provider made (its onion service, its Tor), so
  // it does not come back.
  if (stopped_) throw RuntimeError(kStopped);
  MultiService::start_service();
  // Made before the spawn below, so when_started() and stop_service() have something to wait on as
  // soon as this returns.
  started_ = std::make_shared<OneShotObserverList<void>>();
  if (!config_.get_config_boolean("tor", "onion", false)) {
    started_->fire();
    return;
  }
  auto done = started_;
  auto self = std::static_pointer_cast<Provider>(shared_from_this());
  asio::co_spawn(clock_.get_executor(), add_onion_service(), [done, self](std::exception_ptr e) {
    if (e) {
      // After a stop, a failure is the expected result of cancelling and is not logged; those
      // waiting on started_ still get it.
      if (!self->stopped_) log::err(e, "adding the onion service failed");
      done->fire_error(e);
    } else {
      done->fire();
    }
  });
}

asio::awaitable<void> Provider::when_started() {
  if (!started_) throw RuntimeError("the Tor provider has not been started");
  // A local copy keeps the result object alive through the wait, whatever happens to the member.
  auto waiting = started_;
  co_await waiting->when_fired();
}

asio::awaitable<void> Provider::stop_service() {
  // Must be set before the cancel, since the coroutines that it wakes look at this flag to decide
  // whether to go on.
  stopped_ = true;
  // Steps with Tor still under way end now rather than at their time-outs.
  steps_.cancel();
  // A start still under way finishes first (it checks stopped_ after each
  // step), so that an onion service it adds is removed here. A failure is
  // the start's to report.
  if (started_ && !started_->fired()) {
    auto starting = started_;
    try {
      co_await starting->when_fired();
    } catch (const std::exception&) {
    }
  }
  if (onion_service_id_ && onion_instance_) {
    std::string id = *onion_service_id_;
    // The id and the instance are taken out of the members before the first wait, so a second stop
    // finds nothing to remove and does not delete the service twice.
    onion_service_id_.reset();
    auto tor = std::move(onion_instance_);
    try {
      // An Error here is logged rather than passed on, so that the launched Tor and the child
      // services are still stopped.
      co_await tor->control->del_onion(id);
    } catch (const Error& e) {
      log::msg(fmt::format("removing the onion service failed: {}", e.message()),
               {{"level", log::UNUSUAL}});
    }
  }
  // The Tor this provider launched ends with it. A launch still under way
  // ends its Tor itself once it sees stopped_.
  if (launched_) {
    auto launch = launched_;
    std::shared_ptr<TorInstance> tor;
    try {
      tor = co_await launch->when_fired();
    } catch (const std::exception&) {
    }
    // `tor` stays null when the launch failed or saw the stop and ended its own Tor, so Tor is not
    // ended twice.
    if (tor && tor->launched) co_await platform::tor::end_tor(clock_, *tor->launched);
  }
  co_await MultiService::stop_service();
}

std::shared_ptr<Provider> create(platform::clock::Clock& clock, const Config& config) {
  // These settings matter only for an onion service; a provider used just for outgoing connections
  // passes without them.
  if (config.get_config_boolean("tor", "onion", false)) {
    bool launch = config.get_config_boolean("tor", "launch", false);
    bool control = config.get_config("tor", "control.port", std::nullopt).has_value();
    if (!launch && !control)
      throw ValueError("[tor] onion = true, but we have neither launch=true nor control.port=");
    for (const char* key : {"onion.local_port", "onion.external_port", "onion.private_key_file"}) {
      // substr(6) cuts off "onion.", which the message puts back: "onion.local_port" is reported
      // as "onion.local_port= is missing".
      if (!config.get_config("tor", key, std::nullopt))
        throw ValueError(fmt::format("[tor] onion = true, but onion.{}= is missing",
                                     std::string(key).substr(6)));
    }
  }
  return std::make_shared<Provider>(clock, config);
}

// The coroutine keeps references to the clock and the options, so both, and the stream behind
// options.out, must live until it completes.
asio::awaitable<ListenerConfig> create_config(platform::clock::Clock& clock,
                                              const ListenerOptions& options) {
  std::ostream& out = *options.out;
  ListenerConfig::Section section;
  std::shared_ptr<platform::tor::TorControl> control;
  std::optional<platform::tor::LaunchedTor> launched;
  const std::string private_dir = (std::filesystem::path(options.basedir) / "private").string();
  if (options.tor_launch) {
    section.emplace_back("launch", "true");
    if (options.tor_executable) section.emplace_back("tor.executable", *options.tor_executable);
    out << "launching Tor (to allocate .onion address)..\n";
    // Flushed because the next step can take long and the user should see why.
    out.flush();
    platform::tor::LaunchOptions launch;
    launch.executable = options.tor_executable.value_or("");
    // The same state directory and control file names that Provider::launch() uses.
    launch.data_dir = private_dir + "/tor-statedir";
    launch.control_path = private_dir + "/tor.control";
    launch.socks_port = allocate_tcp_port();
    launched = co_await platform::tor::launch_tor(clock, launch);
    control = launched->control;
    out << "Tor launched\n";
  } else {
    out << "connecting to Tor (to allocate .onion address)..\n";
    out.flush();
    std::vector<std::string> candidates = control_ports_to_try(options.tor_control_port);
    std::string which;
    control = co_await connect_first(clock, candidates, out, which);
    out << "Tor connection established\n";
    // Saves the endpoint that answered, so the node goes straight to it and does not search again.
    section.emplace_back("control.port", which);
  }

  const uint16_t local_port = allocate_tcp_port();
  out << "allocating .onion address (takes ~40s)..\n";
  out.flush();
  // No key is passed, so Tor makes a new one and returns it with the service.
  platform::tor::OnionService service =
      co_await control->add_onion(fmt::format("{} 127.0.0.1:{}", kOnionExternalPort, local_port));
  // Only the key and its address are wanted now. The address follows from the key, so the service
  // added later from the saved file gets the same one.
  co_await control->del_onion(service.service_id);
  out << ".onion address allocated\n";
  write_secret_file(private_dir + "/tor_onion.privkey", service.private_key);
  control->close();

  ListenerConfig config;
  config.tub_ports.push_back(fmt::format("tcp:{}:interface=127.0.0.1", local_port));
  config.tub_locations.push_back(fmt::format("tor:{}:{}", service.hostname(), kOnionExternalPort));
  // The keys written from here on are the ones create() insists on when onion is true; launch or
  // control.port was added above.
  section.emplace_back("onion", "true");
  section.emplace_back("onion.local_port", std::to_string(local_port));
  section.emplace_back("onion.external_port", std::to_string(kOnionExternalPort));
  section.emplace_back("onion.private_key_file", private_subpath("tor_onion.privkey"));
  config.node_config.emplace_back("tor", std::move(section));
  co_return config;
}

}  // namespace orvanta::util::tor_provider
