/*
 * Opens a listening socket from an endpoint description and hands each accepted connection to the
 * site's server, over TLS when the endpoint asks for it. listen() prepares keys and socket before
 * it starts the accept loop as a coroutine. The loop and the Listener share one Impl, so the
 * acceptor outlives the Listener until the loop ends.
 */
#include "platform/web/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>

#include "platform/base/endpoint.h"
#include "platform/base/error.h"
#include "platform/base/listen_tcp.h"
#include "platform/clock/clock.h"
#include "platform/web/server.h"
#include "platform/web/site.h"
#include "platform/web/tls.h"

namespace platform::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError(errno, path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

struct Listener::Impl {
  explicit Impl(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  std::shared_ptr<Site> site;
  std::shared_ptr<TlsServerContext> tls;
  std::string scheme;
  uint16_t port = 0;
};

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<Listener::Impl> impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // An accept may already have succeeded when close() runs; this check drops that socket instead
    // of serving it.
    if (!impl->acceptor.is_open()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: try again a little later.
      try {
        // The pause keeps a lasting error from spinning the loop; if the sleep itself fails,
        // accepting ends.
        co_await impl->site->clock().sleep(0.1);
      } catch (...) {
        co_return;
      }
      continue;
    }
    if (impl->tls)
      impl->site->server()->serve_tls(std::move(socket), Bytes(), impl->tls);
    else
      impl->site->server()->serve(std::move(socket), Bytes());
  }
}

}  // namespace

std::shared_ptr<Listener> Listener::listen(asio::any_io_executor ex, std::string_view endpoint,
                                           std::shared_ptr<Site> site) {
  ListenEndpoint e = parse_listen_endpoint(endpoint);
  auto impl = std::make_shared<Impl>(ex);
  impl->site = std::move(site);
  // Key files are read before the port is bound, so an unreadable one fails the call without
  // opening a port.
  if (e.tls())
    impl->tls = std::make_shared<TlsServerContext>(read_file(e.cert_key), read_file(e.private_key));
  impl->scheme = e.tls() ? "https" : "http";
  impl->port = listen_tcp(impl->acceptor, e, endpoint);
  asio::co_spawn(ex, accept_loop(impl), [](std::exception_ptr) {});
  return std::shared_ptr<Listener>(new Listener(std::move(impl)));
}

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { close(); }

const std::string& Listener::scheme() const { return impl_->scheme; }
uint16_t Listener::port() const { return impl_->port; }

void Listener::close() {
  boost::system::error_code ec;
  // The error code form does not throw, which the destructor needs, and a second close is
  // harmless. A pending accept ends with operation_aborted, which stops the loop.
  impl_->acceptor.close(ec);
}

}  // namespace platform::web
