// A SOCKS5 proxy's answers: a proxy on loopback sends the input as its
// whole answer to the greeting and the CONNECT request, then hangs up. The
// client either gets its stream or fails with the library's errors; it
// never reads past what the reply's own lengths allow.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/base/error.h"
#include "platform/clock/clock.h"
#include "platform/tor/socks.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> answer(tcp::acceptor& acceptor, std::string reply) {
  tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
  boost::system::error_code ec;
  co_await asio::async_write(s, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  s.shutdown(tcp::socket::shutdown_send, ec);
  // Held open until the client is done, so that it sees the end of input.
  char sink[512];
  while (!ec)
    co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> connect(platform::clock::Clock& clock, uint16_t port) {
  co_await platform::tor::socks5_connect(clock, "127.0.0.1", port, "example.onion", 80, 10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(io, answer(acceptor, std::string(reinterpret_cast<const char*>(data), size)),
                 [](std::exception_ptr) {});
  asio::co_spawn(io, connect(clock, port), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const platform::Error&) {
    } catch (...) {
      std::abort();
    }
  });
  io.run();
  return 0;
}
