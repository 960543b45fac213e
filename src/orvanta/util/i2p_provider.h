// The node's I2P support over a SAM bridge: the checks of section [i2p],
// the handler through which "i2p" hints are reached, the listener of a node
// reachable over I2P, and the allocation of a destination for a new node.
// Launching an I2P router is not supported.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/listeners.h"
#include "orvanta/node_config.h"
#include "orvanta/util/deferredutil.h"
#include "platform/service/service.h"

namespace platform::clock {
class Clock;
}

namespace orvanta::util::i2p_provider {

// SAM is spoken here, so I2P support is built in.
bool is_available();
bool can_hide_ip();

inline constexpr int kDestinationPort = 3457;
inline constexpr const char* kDefaultSamPort = "tcp:127.0.0.1:7656";

class Provider : public platform::service::MultiService, public IAddressFamily {
 public:
  Provider(platform::clock::Clock& clock, Config config);

  // "i2p:" + dest.private_key_file + ":" + dest.port + ":api=SAM:apiEndpoint="
  // + sam.port, every ":" within written as "\:".
  Listener get_listener() override;
  // The tub's endpoint for "listen:i2p": streams accepted on the
  // destination of [i2p]dest.private_key_file through the SAM bridge.
  std::shared_ptr<platform::rpc::ServerEndpoint> server_endpoint();
  // In order: none when [i2p]enabled is false; with sam.port (not together
  // with launch: ValueError), SAM there with the key file, if any; with
  // launch, a handler that refuses ("[i2p] launch is under development.");
  // otherwise SAM at the default port.
  std::shared_ptr<platform::rpc::ConnectionHintHandler> get_client_endpoint() override;
  std::shared_ptr<platform::rpc::ConnectionHintHandler> get_i2p_handler() {
    return get_client_endpoint();
  }
  // Cancels every step with the bridge still under way (a session being
  // made, a stream being opened or awaited), so that a stop never waits for
  // their time-outs.
  boost::asio::awaitable<void> stop_service() override;

 private:
  platform::clock::Clock& clock_;
  Config config_;
  CancelGroup steps_;
};

// Checks [i2p] and makes the provider. ValueError, or NotImplementedError
// for launch, with the check's text.
std::shared_ptr<Provider> create(platform::clock::Clock& clock, const Config& config);

// For a new node listening on I2P: generates a destination through the SAM
// bridge, writes its key to private/i2p_dest.privkey of the new node, and
// gives the [node] port and location and the [i2p] section; prints its
// progress to options.out.
boost::asio::awaitable<ListenerConfig> create_config(platform::clock::Clock& clock,
                                                     const ListenerOptions& options);

}  // namespace orvanta::util::i2p_provider
