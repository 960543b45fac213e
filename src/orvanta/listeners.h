// How a node is reached and how it reaches others: the main tub with its
// port and advertised location, the connection-hint handlers per hint type
// ("tcp", "tor", "i2p"), and the privacy rules of [node]reveal-IP-address.
//
//   auto tor = util::tor_provider::create(clock, config);
//   auto i2p = util::i2p_provider::create(clock, config);
//   auto [defaults, handlers] = create_connection_handlers(config, *i2p, *tor);
//   MainTub main = create_main_tub(clock, config, create_tub_options(config),
//                                  defaults, handlers, *i2p, *tor);
//   // main.storage_switch serves HTTPS storage on the tub's port (none with
//   // [storage]force_foolscap).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/interfaces.h"
#include "platform/rpc/hints.h"
#include "platform/rpc/tub.h"

namespace platform::clock {
class Clock;
}

namespace orvanta {

class Config;
class FoolscapOrHttps;

namespace util::tor_provider {
class Provider;
}
namespace util::i2p_provider {
class Provider;
}

// tub.port asks for port 0, which would change at every start.
PLATFORM_ERROR(PortAssignmentRequired, Error, "orvanta.listeners.PortAssignmentRequired");

// The listener part of a new node's quarn.cfg.
struct ListenerConfig {
  using Section = std::vector<std::pair<std::string, std::string>>;
  std::vector<std::string> tub_ports;      // joined with "," into [node]tub.port
  std::vector<std::string> tub_locations;  // joined with "," into [node]tub.location
  // Extra sections, in order: name and ordered (key, value) pairs.
  std::vector<std::pair<std::string, Section>> node_config;

  friend bool operator==(const ListenerConfig&, const ListenerConfig&) = default;
};

// What a listener kind's create_config reads of the node-creation command.
struct ListenerOptions {
  std::string basedir;  // the new node directory (absolute)
  std::ostream* out = nullptr;
  std::optional<std::string> port, location, hostname;
  std::optional<std::string> tor_control_port, tor_executable;
  bool tor_launch = false;
  std::optional<std::string> i2p_sam_port, i2p_executable;
  bool i2p_launch = false;
};

// A source of connections for the tub: an endpoint description it listens
// on, or an endpoint object. The providers' contract, IAddressFamily, is
// in the contracts.
using Listener = ListenerSpec;

using TubOptions = std::map<std::string, platform::rpc::OptionValue>;
// Handler name ("tcp", "tor", "i2p") to handler; null: not available.
using Handlers = std::map<std::string, std::shared_ptr<platform::rpc::ConnectionHintHandler>>;
// Hint type to the name of the handler it uses; none: no handler.
using DefaultHandlers = std::map<std::string, std::optional<std::string>>;

// "logLocalFailures", "logRemoteFailures", "expose-remote-exception-types",
// "accept-gifts", and "keepaliveTimeout"/"disconnectTimeout" from
// [node]timeout.keepalive/timeout.disconnect when set (ValueError when not
// an integer).
TubOptions create_tub_options(const Config& config);

// The handlers of the three names and the hint types' choice among them;
// logs the sorted names of the available handlers.
std::pair<DefaultHandlers, Handlers> create_connection_handlers(const Config& config,
                                                                util::i2p_provider::Provider& i2p,
                                                                util::tor_provider::Provider& tor);
// The identity on "tcp", "tor", "i2p", with "tcp" hints sent where
// [connections]tcp says; ValueError for an unknown or unavailable handler,
// PrivacyError when "tcp" hints would go out directly although
// [node]reveal-IP-address is false.
DefaultHandlers create_default_connection_handlers(const Config& config, const Handlers& handlers);

// A tub and, unless force_foolscap, the one-port protocol switch installed
// on it, through which the node later serves HTTPS storage.
struct MainTub {
  std::shared_ptr<platform::rpc::Tub> tub;
  std::shared_ptr<FoolscapOrHttps> storage_switch;
};

// A tub with every option set and, per hint type, the handler named for it
// by the defaults updated with `handler_overrides` (after removing the
// tub's own; a name of none or of an absent handler leaves the type
// without one). Ephemeral without `cert_file`.
MainTub create_tub(platform::clock::Clock& clock, const TubOptions& tub_options,
                   const DefaultHandlers& default_handlers, const Handlers& handlers,
                   const DefaultHandlers& handler_overrides = {}, bool force_foolscap = false,
                   const std::optional<std::string>& cert_file = std::nullopt);

// The node's main tub: identity in private/<cert_filename>, force_foolscap
// from [storage]force_foolscap, listening where tub_portlocation says (or
// not at all: "Tub is not listening").
MainTub create_main_tub(platform::clock::Clock& clock, const Config& config,
                        const TubOptions& tub_options, const DefaultHandlers& default_handlers,
                        const Handlers& handlers, util::i2p_provider::Provider& i2p,
                        util::tor_provider::Provider& tor,
                        const DefaultHandlers& handler_overrides = {},
                        const std::string& cert_filename = "node.pem");

// Listens on each comma-separated port ("listen:i2p" and "listen:tor" on the
// providers' listeners), then sets the location.
void tub_listen_on(util::i2p_provider::Provider& i2p, util::tor_provider::Provider& tor,
                   platform::rpc::Tub& tub, const std::string& port, const std::string& location);

// The main tub's port text and location from [node]tub.port and
// tub.location, the port-number file and the machine's addresses; none when
// both are "disabled". Refusals: ValueError for empty or half-disabled
// settings, PortAssignmentRequired for port 0, PrivacyError for AUTO or TCP
// hints while the IP address is hidden.
std::optional<std::pair<std::string, std::string>> tub_portlocation(const Config& config);

// Writes a key or other secret to `path` (replacing it) through a durable
// sibling, readable by the owner only (mode 0600).
void write_secret_file(const std::string& path, std::string_view content);

}  // namespace orvanta
