// How a tub reaches the places that connection hints name, and how it takes
// connections from places other than a TCP port.
//
// A tub keeps one handler per hint type ("tcp" by default); the Tor and I2P
// providers add theirs. A hint whose type has no handler is skipped with the
// status "no handler for <type>".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "platform/rpc/socket.h"

namespace platform::rpc {

class ConnectionHintHandler {
 public:
  virtual ~ConnectionHintHandler() = default;
  // A stream to the place `hint` (a normalized hint: "tcp:host:port", ...)
  // names. `status` may be called with progress texts ("launching Tor"),
  // shown in the reconnection information. Failures are exceptions; the
  // operation supports terminal cancellation.
  virtual boost::asio::awaitable<SocketPtr> connect(std::string hint,
                                                    std::function<void(std::string)> status) = 0;
  // What reconnection information shows as the hint's handler ("tcp").
  virtual std::string describe() const = 0;
};

// Direct TCP: "tcp:host:port", with keep-alive and no delay set.
std::shared_ptr<ConnectionHintHandler> make_tcp_hint_handler();

// A source of incoming connections other than a TCP port the tub binds
// (an I2P destination, for one).
class ServerEndpoint {
 public:
  virtual ~ServerEndpoint() = default;
  // The next incoming stream; throws once the endpoint is closed.
  virtual boost::asio::awaitable<SocketPtr> accept() = 0;
  virtual void close() = 0;
};

}  // namespace platform::rpc
