// The node's Tor support: the checks of section [tor], the handler through
// which "tor" hints (and, when configured, "tcp" hints) are reached, the
// listener and onion service of a node reachable over Tor, and the
// allocation of an onion address for a new node.
//
//   auto tor = tor_provider::create(clock, config);  // checks [tor]
//   tub->add_connection_hint_handler("tor", tor->get_client_endpoint());
//   node->add_service(tor);  // its start adds the onion service
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/listeners.h"
#include "orvanta/node_config.h"
#include "orvanta/util/deferredutil.h"
#include "platform/service/service.h"
#include "platform/tor/control.h"

namespace platform::clock {
class Clock;
}

namespace orvanta::util::tor_provider {

// Tor support is built in: the control protocol and SOCKS are spoken here.
bool is_available();
// Onion services hide the node's IP address.
bool can_hide_ip();

// The onion service's external port for new nodes.
inline constexpr int kOnionExternalPort = 3457;
// Connecting through Tor may wait for circuits; each step gets this long.
inline constexpr double kTorStepTimeout = 120;

// A control connection to Tor, with the launched process when this program
// started it.
struct TorInstance {
  std::shared_ptr<platform::tor::TorControl> control;
  std::optional<platform::tor::LaunchedTor> launched;
};

class Provider : public platform::service::MultiService, public IAddressFamily {
 public:
  Provider(platform::clock::Clock& clock, Config config);
  ~Provider() override;

  // TCP on 127.0.0.1, port [tor]onion.local_port: "tcp:<L>:interface=127.0.0.1".
  Listener get_listener() override;
  // In order: none when [tor]enabled is false; with [tor]launch, a handler
  // that launches Tor on first use; with socks.port, SOCKS there; with
  // control.port, SOCKS where that Tor listens; else SOCKS at
  // 127.0.0.1:9050.
  std::shared_ptr<platform::rpc::ConnectionHintHandler> get_client_endpoint() override;
  std::shared_ptr<platform::rpc::ConnectionHintHandler> get_tor_handler() {
    return get_client_endpoint();
  }

  // The launched Tor when [tor]launch is true (launched once, shared by
  // every caller), else a new control connection to [tor]control.port.
  // RuntimeError once the provider has stopped.
  boost::asio::awaitable<std::shared_ptr<TorInstance>> get_tor_instance();

  // With [tor]onion, adds the onion service; when_started() tells how
  // that went. Stopping waits for a start under way, removes the service,
  // ends the Tor this provider launched, then stops the children. A start
  // after a stop is a RuntimeError.
  void start_service() override;
  boost::asio::awaitable<void> stop_service() override;
  // Completes once the onion service is added (at once without one); its
  // failure is the provider's start failure.
  boost::asio::awaitable<void> when_started();

  const Config& config() const { return config_; }

 private:
  boost::asio::awaitable<std::shared_ptr<TorInstance>> launch();
  boost::asio::awaitable<void> add_onion_service();

  platform::clock::Clock& clock_;
  Config config_;
  std::shared_ptr<OneShotObserverList<std::shared_ptr<TorInstance>>> launched_;
  std::shared_ptr<OneShotObserverList<void>> started_;
  std::shared_ptr<TorInstance> onion_instance_;
  std::optional<std::string> onion_service_id_;
  // Connections to Tor's control and SOCKS ports under way.
  CancelGroup steps_;
  bool stopped_ = false;
};

// Checks [tor] (onion needs launch or control.port, and its three keys)
// and makes the provider. ValueError with the check's text.
std::shared_ptr<Provider> create(platform::clock::Clock& clock, const Config& config);

// For a new node listening on Tor: connects to (or launches) Tor, allocates
// an onion address with a new key written to private/tor_onion.privkey of
// the new node, and gives the [node] port and location and the [tor]
// section; prints its progress to options.out.
boost::asio::awaitable<ListenerConfig> create_config(platform::clock::Clock& clock,
                                                     const ListenerOptions& options);

}  // namespace orvanta::util::tor_provider
