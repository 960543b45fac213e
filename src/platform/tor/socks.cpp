/*
 * Opens a stream to a named host through a SOCKS5 proxy: it connects to the proxy, settles on no
 * authentication, sends the request and reads the reply. The reply is read to its exact length,
 * because the byte after it already belongs to the target's stream. When time runs out, the
 * deadline closes the socket; the pending operation then fails and throw_failure reports a
 * timeout.
 */
#include "platform/tor/socks.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "platform/tor/stream.h"

namespace platform::tor {

namespace asio = boost::asio;
using asio::ip::tcp;

// The position in the table is the reply code, so the order must not change. Code 9 is the first
// past the end and gives "unknown reply 9".
std::string socks5_reply_text(int code) {
  static constexpr std::array<const char*, 9> texts = {
      "succeeded",
      "general SOCKS server failure",
      "connection not allowed by ruleset",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  if (code >= 0 && code < static_cast<int>(texts.size())) return texts[static_cast<size_t>(code)];
  return fmt::format("unknown reply {}", code);
}

namespace {

// CONNECT to a domain name.
std::string connect_request(const std::string& host, uint16_t port) {
  // The explicit length is needed because the third byte is zero, where a C string would end. The
  // bytes are version 5, CONNECT, a reserved zero and the address type for a name.
  std::string request("\x05\x01\x00\x03", 4);
  // The length travels in one byte, hence the caller's limit of 255.
  request.push_back(static_cast<char>(host.size()));
  request += host;
  // The high byte goes first: 3457 is 0x0D81 and is sent as 0D 81.
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xff));
  return request;
}

[[noreturn]] void throw_failure(const boost::system::system_error& e, bool expired,
                                const std::string& peer, double timeout) {
  // Must be tested first, since a socket closed by the deadline reports an ordinary system error.
  if (expired)
    throw DaemonTimeoutError(fmt::format("no answer from {} within {} seconds", peer, timeout));
  if (e.code() == asio::error::eof) throw SocksError(fmt::format("{} closed the connection", peer));
  throw OSError(e.code().value(), e.code().message(), peer);
}

constexpr std::array<uint8_t, 3> kGreeting = {5, 1, 0};  // version 5, one method: none

}  // namespace

asio::awaitable<tcp::socket> socks5_connect(clock::Clock& clock, std::string proxy_host,
                                            uint16_t proxy_port, std::string host, uint16_t port,
                                            double timeout) {
  if (host.empty() || host.size() > 255)
    throw ValueError("a SOCKS5 host name must be 1 to 255 bytes long");
  const std::string peer = fmt::format("SOCKS proxy {}:{}", proxy_host, proxy_port);
  tcp::socket s = co_await connect_tcp(clock, proxy_host, proxy_port, timeout);
  // Shared with the deadline's callback, which can then close the socket without depending on this
  // frame.
  auto socket = std::make_shared<tcp::socket>(std::move(s));
  // One deadline for the whole exchange.
  Deadline deadline(clock, timeout, [socket] {
    boost::system::error_code ec;
    socket->close(ec);
  });
  try {
    co_await asio::async_write(*socket, asio::buffer(kGreeting), asio::use_awaitable);
    std::array<uint8_t, 2> choice{};
    co_await asio::async_read(*socket, asio::buffer(choice), asio::use_awaitable);
    if (choice[0] != 5) throw SocksError(fmt::format("{} does not speak SOCKS5", peer));
    if (choice[1] != 0)
      throw SocksError(fmt::format("{} wants an authentication method we do not offer", peer));

    std::string request = connect_request(host, port);
    co_await asio::async_write(*socket, asio::buffer(request), asio::use_awaitable);

    std::array<uint8_t, 4> head{};
    co_await asio::async_read(*socket, asio::buffer(head), asio::use_awaitable);
    if (head[0] != 5) throw SocksError(fmt::format("{} sent a malformed reply", peer));
    if (head[1] != 0)
      throw SocksError(fmt::format("{} could not reach {}:{}: {}", peer, host, port,
                                   socks5_reply_text(head[1])));
    // The bound address, which we do not need; its length depends on its type.
    size_t rest = 0;
    // Type 1 is IPv4, 4 is IPv6 and 3 a name with its length in front; the 2 is the port.
    if (head[3] == 1) {
      rest = 4 + 2;
    } else if (head[3] == 4) {
      rest = 16 + 2;
    } else if (head[3] == 3) {
      uint8_t len = 0;
      co_await asio::async_read(*socket, asio::buffer(&len, 1), asio::use_awaitable);
      rest = size_t{len} + 2;
    } else {
      throw SocksError(fmt::format("{} sent an unknown address type", peer));
    }
    // The longest case is a name of 255 bytes plus the port, 257 in all, so `rest` fits.
    std::array<uint8_t, 258> bound{};
    co_await asio::async_read(*socket, asio::buffer(bound.data(), rest), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    throw_failure(e, deadline.expired(), peer, timeout);
  }
  deadline.cancel();
  co_return std::move(*socket);
}

}  // namespace platform::tor
