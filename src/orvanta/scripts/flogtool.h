// `quarn debug flogtool`: reading a node's event log. `dump FILE` prints an
// incident report or an event-log file (one JSON event per line) readably;
// `tail FURL_FILE` subscribes to a running node's log port and prints its
// events as they come, until SIGINT or SIGTERM.
//
// The subscriber to a log port is shared with the test grid, which watches
// nodes through it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "platform/options/options.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/remote_reference.h"
#include "platform/structlog/json.h"

namespace platform::rpc {
class Tub;
}

namespace orvanta::scripts {

// The observer a log port sends its events to: each event's JSON text is
// handed to `on_event`.
class LogObserver final : public platform::rpc::Referenceable {
 public:
  explicit LogObserver(std::function<void(std::string_view event_json)> on_event);
};

// Subscribes `observer` to the log port at `furl` (with the kept history
// first when `catch_up`); returns the publisher, whose reference keeps the
// subscription's connection.
boost::asio::awaitable<platform::rpc::RemoteReferencePtr> subscribe_to_log(
    platform::rpc::Tub& tub, const std::string& furl, std::shared_ptr<LogObserver> observer,
    bool catch_up);

// One line for an event: its UTC time, level, facility, number (and
// parent), then its text and any failure. Other JSON objects print as their
// fields.
std::string format_event(const platform::structlog::Json& event);

// Prints every line of a log file readably; ValueError names a line that is
// not a JSON object.
void dump_log_file(const std::string& path, std::ostream& out);

// Prints the events of the node whose log port the file names until SIGINT
// or SIGTERM (status 0) or the connection is lost (status 1).
boost::asio::awaitable<int> tail_log(std::string furl_file, std::ostream& out, std::ostream& err);

// The option set of `debug flogtool` and its handler.
std::unique_ptr<platform::options::Options> make_flogtool_options();
boost::asio::awaitable<int> do_flogtool(platform::options::Options& options);

}  // namespace orvanta::scripts
