// Listening on the tcp part of a listening endpoint description, for the
// servers that accept their own connections (web, SSH).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/endpoint.h"
#include "platform/base/error.h"

namespace platform {

// Opens, binds (reusing the address) and listens `acceptor` on the
// description's interface (all IPv4 ones when empty), port and backlog;
// OSError naming `description` when any step fails. Answers the port bound.
inline uint16_t listen_tcp(boost::asio::ip::tcp::acceptor& acceptor, const ListenEndpoint& e,
                           std::string_view description) {
  namespace asio = boost::asio;
  asio::ip::address address = asio::ip::address_v4::any();
  if (!e.interface.empty()) address = asio::ip::make_address(e.interface);
  asio::ip::tcp::endpoint bind_to(address, e.port);
  boost::system::error_code ec;
  acceptor.open(bind_to.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(bind_to, ec);
  if (!ec)
    acceptor.listen(e.backlog ? *e.backlog : int(asio::socket_base::max_listen_connections), ec);
  if (ec) throw OSError(ec.value(), std::string(description));
  return acceptor.local_endpoint().port();
}

}  // namespace platform
