// The base of both node types: the log endpoint with the node's event log
// behind it, the logging set-up, the main endpoint (the tub) and the node id
// derived from it, and the open-files limit.
//
//   Node's constructor: log tub (first child), logging, main tub (second
//   child), my_nodeid, "Node constructed. ", the open-files limit.
//
// Node types derive from it (Client, IntroducerNode) and add their services
// after these two children.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/base.h"
#include "orvanta/listeners.h"
#include "orvanta/node_config.h"
#include "orvanta/storage_schema.h"
#include "orvanta/util/log.h"
#include "platform/service/service.h"

namespace platform::clock {
class Clock;
}
namespace platform::rpc {
class Tub;
class Reconnector;
}  // namespace platform::rpc

namespace orvanta {

class LogPublisher;
namespace util::i2p_provider {
class Provider;
}
namespace util::tor_provider {
class Provider;
}

// A time stamp of the runner's text log: UTC "YYYY-MM-DD HH:MM:SS.mmmZ",
// the milliseconds cut, not rounded.
std::string format_time_quarn_style(double seconds_since_epoch);

// The open-files limits, soft and hard; nullopt is unlimited.
struct FileLimits {
  std::optional<uint64_t> soft;
  std::optional<uint64_t> hard;
  friend bool operator==(const FileLimits&, const FileLimits&) = default;
};
// What the node asks for, given the current limits: none when the soft
// limit is already at least 1024; both at the hard limit when that is
// above 0 and below 1000000; else both unlimited.
std::optional<FileLimits> wanted_open_files_limits(const FileLimits& current);
// Raises the process's open-files limit as wanted_open_files_limits says;
// when unlimited leaves the soft limit where it was, tries soft 3200 with
// an unlimited hard limit. Refusals and errors are logged, never thrown.
void increase_rlimits();

class Node : public platform::service::MultiService {
 public:
  static constexpr const char* CERTFILE = "node.pem";

  // Builds the log endpoint, the logging and the main endpoint's children;
  // `main_tub` comes from create_main_tub().
  Node(platform::clock::Clock& clock, Config config, MainTub main_tub,
       std::shared_ptr<util::i2p_provider::Provider> i2p_provider,
       std::shared_ptr<util::tor_provider::Provider> tor_provider);
  ~Node() override;

  // "client" or "introducer".
  virtual std::string_view nodetype() const = 0;

  const Config& config() const { return config_; }
  std::string nickname() const { return config_.nickname(); }
  platform::clock::Clock& clock() const { return clock_; }
  const std::shared_ptr<platform::rpc::Tub>& log_tub() const { return log_tub_; }
  const std::shared_ptr<platform::rpc::Tub>& tub() const { return main_tub_.tub; }
  // The one-port switch on the main tub; null with [storage]force_foolscap.
  const std::shared_ptr<FoolscapOrHttps>& storage_switch() const {
    return main_tub_.storage_switch;
  }
  // Whether the main tub listens anywhere (tub.port is not "disabled").
  bool tub_listening() const;
  // The 20 bytes of the main tub's id, and the first 8 characters of their
  // base32.
  const Nodeid& nodeid() const { return nodeid_; }
  std::string short_nodeid() const;
  const std::shared_ptr<util::i2p_provider::Provider>& i2p_provider() const { return i2p_; }
  const std::shared_ptr<util::tor_provider::Provider>& tor_provider() const { return tor_; }
  const std::shared_ptr<LogPublisher>& log_publisher() const { return log_publisher_; }

  // A message of the node's event log (facility "quarn.node" unless the
  // fields give one); returns its id.
  log::MessageId log(std::string_view message, log::Json fields = log::Json::object());
  log::MessageId log(log::Format format, log::Json fields = log::Json::object());

  // Logs "Node.startService" and the pid, starts the children in order,
  // logs "<nodetype> running".
  void start_service() override;
  // Logs "Node.stopService" and stops the children in reverse order.
  boost::asio::awaitable<void> stop_service() override;

 private:
  void create_log_tub();
  void setup_logging();

  platform::clock::Clock& clock_;
  Config config_;
  MainTub main_tub_;
  std::shared_ptr<util::i2p_provider::Provider> i2p_;
  std::shared_ptr<util::tor_provider::Provider> tor_;
  std::shared_ptr<platform::rpc::Tub> log_tub_;
  std::shared_ptr<LogPublisher> log_publisher_;
  std::shared_ptr<platform::rpc::Reconnector> log_gatherer_;
  Nodeid nodeid_;
};

}  // namespace orvanta
