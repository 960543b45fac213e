// A SOCKS5 client (RFC 1928, no authentication, CONNECT by host name): how
// streams reach onion services and other hosts through Tor.
//
//   tcp::socket s = co_await socks5_connect(clock, "127.0.0.1", 9050,
//                                           "abcdef.onion", 3457);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/clock/clock.h"

namespace platform::tor {

// The proxy refused or failed the request; the text names the reply code.
PLATFORM_ERROR(SocksError, Error, "platform.tor.SocksError");

// The text of a SOCKS5 reply code ("connection refused" for 5).
std::string socks5_reply_text(int code);

// Connects to the proxy at proxy_host:proxy_port and asks it for a stream
// to host:port (the host is sent as a name, never resolved here). The
// connection and every step of the exchange must complete within `timeout`
// seconds (DaemonTimeoutError). A host name longer than 255 bytes is a
// ValueError. The returned socket carries the stream.
boost::asio::awaitable<boost::asio::ip::tcp::socket> socks5_connect(clock::Clock& clock,
                                                                    std::string proxy_host,
                                                                    uint16_t proxy_port,
                                                                    std::string host, uint16_t port,
                                                                    double timeout = 60);

}  // namespace platform::tor
