/*
 * Feeds hand-built reconnection records to from_foolscap_reconnector() and checks the summary,
 * statuses and times for the unstarted, connected, connecting and waiting states. The clock is an
 * argument, so the expected texts are exact and no test has to wait.
 */
#include "orvanta/connection_status.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/rpc/tub.h"

namespace orvanta {
namespace {

using platform::rpc::ConnectionInfo;
using platform::rpc::ReconnectionInfo;
using platform::rpc::ReconnectionState;
using Statuses = std::map<std::string, std::string>;

// Both hints have a handler here. The tests then set a winner or erase a handler to reach the
// different label forms.
ConnectionInfo two_hints() {
  ConnectionInfo ci;
  ci.connectors = {{"tcp:a:1", "refused"}, {"tor:b.onion:2", "successful"}};
  ci.connection_handlers = {{"tcp:a:1", "tcp"}, {"tor:b.onion:2", "tor"}};
  return ci;
}

TEST(ConnectionStatusTest, Unstarted) {
  // The second record relies on a default ReconnectionInfo being unstarted. Its received time of
  // 123.0 must not come through, so both records pass the same checks.
  for (const auto& status : {ConnectionStatus::unstarted(),
                             from_foolscap_reconnector(ReconnectionInfo{}, 123.0, 200.0)}) {
    EXPECT_FALSE(status->connected());
    EXPECT_EQ(status->summary(), "unstarted");
    EXPECT_TRUE(status->non_connected_statuses().empty());
    EXPECT_EQ(status->last_connection_time(), std::nullopt);
    EXPECT_EQ(status->last_received_time(), std::nullopt);
  }
}

TEST(ConnectionStatusTest, ConnectedThroughAHint) {
  ReconnectionInfo info;
  info.state = ReconnectionState::connected;
  info.connection_info = two_hints();
  info.connection_info.winning_hint = "tor:b.onion:2";
  info.connection_info.established_at = 1000.5;
  auto s = from_foolscap_reconnector(info, 1010.0, 1020.0);
  EXPECT_TRUE(s->connected());
  EXPECT_EQ(s->summary(), "Connected to tor:b.onion:2 via tor");
  // The winning hint is gone although its status was "successful", which leaves just the refused
  // one.
  EXPECT_EQ(s->non_connected_statuses(), (Statuses{{"tcp:a:1 via tcp", "refused"}}));
  EXPECT_EQ(s->last_connection_time(), 1000.5);
  EXPECT_EQ(s->last_received_time(), 1010.0);
}

TEST(ConnectionStatusTest, ConnectedThroughAListener) {
  ReconnectionInfo info;
  info.state = ReconnectionState::connected;
  // With no winning hint set, the summary has to come from the listener status.
  info.connection_info.listener_status = "tcp:0.0.0.0:3456";
  info.connection_info.established_at = 5.0;
  auto s = from_foolscap_reconnector(info, std::nullopt, 6.0);
  EXPECT_TRUE(s->connected());
  EXPECT_EQ(s->summary(), "Connected via listener (tcp:0.0.0.0:3456)");
  EXPECT_EQ(s->last_connection_time(), 5.0);
}

TEST(ConnectionStatusTest, NotConnectedStates) {
  struct Case {
    ReconnectionState state;
    std::optional<double> last_attempt;
    std::optional<double> next_attempt;
    const char* summary;
  };
  // The offsets in the cases stay well away from whole numbers, so rounding in the subtraction
  // (100 - 96.8 is not exactly 3.2) cannot change the truncated seconds.
  const double now = 100.0;
  const Case cases[] = {
      {ReconnectionState::connecting, std::nullopt, std::nullopt, "Trying to connect"},
      // Both times are truncated to whole seconds: 9.7 and 3.2.
      {ReconnectionState::waiting, now - 3.2, now + 9.7,
       "Reconnecting in 9 seconds (last attempt 3s ago)"},
      {ReconnectionState::waiting, now - 0.5, now + 0.4,
       "Reconnecting in 0 seconds (last attempt 0s ago)"},
  };
  for (const auto& c : cases) {
    ReconnectionInfo info;
    info.state = c.state;
    info.connection_info = two_hints();
    info.connection_info.connection_handlers.erase("tcp:a:1");  // a hint without a handler
    info.last_attempt = c.last_attempt;
    info.next_attempt = c.next_attempt;
    auto s = from_foolscap_reconnector(info, 42.0, now);
    // The summary is streamed into each check to show which row failed.
    EXPECT_FALSE(s->connected()) << c.summary;
    EXPECT_EQ(s->summary(), c.summary) << c.summary;
    // Outside the connected state no hint is erased, so even the "successful" one stays. The hint
    // without a handler is listed bare.
    EXPECT_EQ(s->non_connected_statuses(),
              (Statuses{{"tcp:a:1", "refused"}, {"tor:b.onion:2 via tor", "successful"}}))
        << c.summary;
    EXPECT_EQ(s->last_connection_time(), std::nullopt) << c.summary;
    EXPECT_EQ(s->last_received_time(), 42.0) << c.summary;
  }
}

}  // namespace
}  // namespace orvanta
