// An owned, connected TCP socket, as handed between the tub, connection-hint
// handlers, server endpoints and the one-port protocol switch. Kept apart
// from tub.h so that most users need not see Asio's socket headers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

namespace platform::rpc {

struct Socket {
  explicit Socket(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::tcp::socket socket;
};
using SocketPtr = std::unique_ptr<Socket>;

}  // namespace platform::rpc
