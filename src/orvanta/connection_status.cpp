/*
 * Turns a reconnector's current state into an immutable status record for display. The unstarted
 * state returns a fixed record at once. The other states share one path, which picks the summary
 * by state and then labels the remaining hints with their handlers. All times are plain seconds,
 * and the caller supplies `now`, so the result depends on the arguments alone.
 */
#include "orvanta/connection_status.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "fmt/format.h"
#include "platform/rpc/tub.h"

namespace orvanta {

ConnectionStatus::ConnectionStatus(bool connected, std::string summary,
                                   std::map<std::string, std::string> non_connected_statuses,
                                   std::optional<double> last_connection_time,
                                   std::optional<double> last_received_time)
    : connected_(connected),
      summary_(std::move(summary)),
      non_connected_statuses_(std::move(non_connected_statuses)),
      last_connection_time_(last_connection_time),
      last_received_time_(last_received_time) {}

std::shared_ptr<const ConnectionStatus> ConnectionStatus::unstarted() {
  return std::make_shared<const ConnectionStatus>(
      false, "unstarted", std::map<std::string, std::string>{}, std::nullopt, std::nullopt);
}

namespace {

// Whole seconds, truncated towards zero as "%d" does.
int64_t whole_seconds(double seconds) {
  // Casting a NaN or an infinity to an integer is undefined, so both become 0 here. Otherwise 9.7
  // gives 9 and -0.5 gives 0.
  if (!std::isfinite(seconds)) return 0;
  return static_cast<int64_t>(std::trunc(seconds));
}

}  // namespace

std::shared_ptr<const ConnectionStatus> from_foolscap_reconnector(
    const platform::rpc::ReconnectionInfo& info, std::optional<double> last_received_time,
    double now) {
  using platform::rpc::ReconnectionState;
  // This early return drops last_received_time, even when the caller passed one.
  if (info.state == ReconnectionState::unstarted) return ConnectionStatus::unstarted();

  const platform::rpc::ConnectionInfo& ci = info.connection_info;
  // A copy, because `info` is const while the winner is erased and the statuses are moved out
  // below.
  std::map<std::string, std::string> candidates = ci.connectors;
  bool connected = false;
  std::string summary;
  std::optional<double> last_connection_time;

  if (info.state == ReconnectionState::connected) {
    connected = true;
    if (ci.winning_hint) {
      // The winner is named in the summary, so it must not be listed among the non-connected hints
      // as well.
      candidates.erase(*ci.winning_hint);
      auto handler = ci.connection_handlers.find(*ci.winning_hint);
      summary = handler != ci.connection_handlers.end()
                    ? fmt::format("Connected to {} via {}", *ci.winning_hint, handler->second)
                    : fmt::format("Connected to {}", *ci.winning_hint);
    } else if (ci.listener_status) {
      summary = fmt::format("Connected via listener ({})", *ci.listener_status);
    }
    last_connection_time = ci.established_at;
  } else if (info.state == ReconnectionState::connecting) {
    summary = "Trying to connect";
  } else if (info.state == ReconnectionState::waiting) {
    // A missing time falls back to `now`, so its difference reads as 0 seconds.
    double next = info.next_attempt.value_or(now);
    double last = info.last_attempt.value_or(now);
    summary = fmt::format("Reconnecting in {} seconds (last attempt {}s ago)",
                          whole_seconds(next - now), whole_seconds(now - last));
  }

  std::map<std::string, std::string> others;
  for (auto& [hint, status] : candidates) {
    auto handler = ci.connection_handlers.find(hint);
    std::string description =
        handler != ci.connection_handlers.end() ? hint + " via " + handler->second : hint;
    // The status can be moved since `candidates` is a local copy. If two descriptions came out
    // equal, emplace would keep the first.
    others.emplace(std::move(description), std::move(status));
  }
  return std::make_shared<const ConnectionStatus>(connected, std::move(summary), std::move(others),
                                                  last_connection_time, last_received_time);
}

}  // namespace orvanta
