/*
 * Turns a TCP hint into a connected stream: parse, resolve, connect, then tune the socket. The
 * handler keeps no state, so each connect stands alone.
 */
#include "platform/rpc/hints.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/error.h"
#include "platform/rpc/furl.h"

namespace platform::rpc {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class TcpHintHandler final : public ConnectionHintHandler {
 public:
  asio::awaitable<SocketPtr> connect(std::string hint,
                                     std::function<void(std::string)> /*status*/) override {
    std::optional<TcpHint> h = parse_tcp_hint(hint);
    // Thrown before any network work, also for hints of other types.
    if (!h) throw ValueError("unparseable TCP hint");
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    std::string port = std::to_string(h->port);
    auto endpoints = co_await resolver.async_resolve(h->host, port, asio::use_awaitable);
    tcp::socket socket(ex);
    // Tries the resolved addresses in turn until one connects, and throws if none does.
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    // Errors from the two options are ignored: a connection without them still works.
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    socket.set_option(tcp::no_delay(true), ec);
    co_return std::make_unique<Socket>(std::move(socket));
  }
  std::string describe() const override { return "tcp"; }
};

}  // namespace

std::shared_ptr<ConnectionHintHandler> make_tcp_hint_handler() {
  return std::make_shared<TcpHintHandler>();
}

}  // namespace platform::rpc
