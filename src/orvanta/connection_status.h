// The connection-status record that server records and introducer clients
// show on the welcome page, and its construction from the remote-object
// layer's reconnection information.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/interfaces_storage.h"

namespace platform::rpc {
struct ReconnectionInfo;  // platform/rpc/tub.h
}  // namespace platform::rpc

namespace orvanta {

// An immutable snapshot (see IConnectionStatus).
class ConnectionStatus final : public IConnectionStatus {
 public:
  ConnectionStatus(bool connected, std::string summary,
                   std::map<std::string, std::string> non_connected_statuses,
                   std::optional<double> last_connection_time,
                   std::optional<double> last_received_time);

  // Not connected, summary "unstarted", no statuses, no times.
  static std::shared_ptr<const ConnectionStatus> unstarted();

  bool connected() const override { return connected_; }
  std::optional<double> last_connection_time() const override { return last_connection_time_; }
  const std::string& summary() const override { return summary_; }
  std::optional<double> last_received_time() const override { return last_received_time_; }
  const std::map<std::string, std::string>& non_connected_statuses() const override {
    return non_connected_statuses_;
  }

 private:
  bool connected_;
  std::string summary_;
  std::map<std::string, std::string> non_connected_statuses_;
  std::optional<double> last_connection_time_;
  std::optional<double> last_received_time_;
};

// The status of a connection kept up by a reconnector, from its
// get_reconnection_info(). `now` (seconds since the epoch) measures the
// waiting state's times.
std::shared_ptr<const ConnectionStatus> from_foolscap_reconnector(
    const platform::rpc::ReconnectionInfo& info, std::optional<double> last_received_time,
    double now);

}  // namespace orvanta
