/*
 * Takes over a tub's incoming connections, waits for the first bytes of each and hands the socket,
 * with what was read, to the tub or to an HTTPS server on the same port. accept() starts a timer
 * and a sniff() coroutine that share one Sniffer; sniffing_ lists these weakly so that close() can
 * abort them. add_storage_server() creates the web server that sniff() looks for, so until it is
 * called a connection that is not a negotiation is closed. It also turns the tub's location into
 * addresses through storage_nurls().
 */
#include "orvanta/protocol_switch.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvanta/storage/http_server.h"
#include "orvanta/storage/server.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/log.h"
#include "platform/clock/clock.h"
#include "platform/rpc/furl.h"
#include "platform/rpc/socket.h"
#include "platform/rpc/tub.h"
#include "platform/web/server.h"
#include "platform/web/tls.h"

namespace orvanta {

namespace asio = boost::asio;
using platform::rpc::Socket;
using platform::rpc::SocketPtr;

namespace {

// Exactly 8 characters, the same as PREFIX_LENGTH: sniff() tests for this prefix after reading at
// least that many bytes, so a longer prefix here needs a larger PREFIX_LENGTH too.
constexpr std::string_view kNegotiationPrefix = "GET /id/";

void log_storage(std::string_view text, log::Json fields = log::Json::object()) {
  fields["facility"] = "quarn.storage";
  log::msg(text, std::move(fields));
}

}  // namespace

// One incoming connection while its first bytes are awaited.
class FoolscapOrHttps::Sniffer {
 public:
  explicit Sniffer(SocketPtr socket) : socket_(std::move(socket)) {}
  ~Sniffer() { timer.cancel(); }
  // Closing the socket makes a read pending in sniff() finish with an error, which ends that
  // coroutine. socket_ is null once the tub has taken it, and a failure to close is ignored.
  void abort() {
    boost::system::error_code ec;
    if (socket_) socket_->socket.close(ec);
  }
  SocketPtr socket_;
  platform::clock::DelayedCall timer;
};

std::shared_ptr<FoolscapOrHttps> FoolscapOrHttps::install(
    const std::shared_ptr<platform::rpc::Tub>& tub, platform::clock::Clock& clock) {
  auto sw = std::shared_ptr<FoolscapOrHttps>(new FoolscapOrHttps(tub, clock));
  tub->set_connection_acceptor([sw](SocketPtr socket) { sw->accept(std::move(socket)); });
  return sw;
}

FoolscapOrHttps::FoolscapOrHttps(const std::shared_ptr<platform::rpc::Tub>& tub,
                                 platform::clock::Clock& clock)
    : tub_(tub), clock_(clock) {}

FoolscapOrHttps::~FoolscapOrHttps() { close(); }

void FoolscapOrHttps::accept(SocketPtr socket) {
  auto sniffer = std::make_shared<Sniffer>(std::move(socket));
  // Finished connections are dropped from the list when the next one arrives, so expired entries
  // may linger until then.
  std::erase_if(sniffing_, [](const std::weak_ptr<Sniffer>& w) { return w.expired(); });
  sniffing_.push_back(sniffer);
  // A connection that is too slow to say what it is gets aborted.
  sniffer->timer = clock_.call_later(NEGOTIATION_TIMEOUT, [w = std::weak_ptr<Sniffer>(sniffer)] {
    if (auto live = w.lock()) live->abort();
  });
  auto ex = sniffer->socket_->socket.get_executor();
  asio::co_spawn(ex, sniff(sniffer),
                 util::LogUnhandled("telling an incoming connection's protocol"));
}

asio::awaitable<void> FoolscapOrHttps::sniff(std::shared_ptr<Sniffer> s) {
  // Keeps the switch alive while the coroutine is suspended, since tub_, web_ and tls_ are used
  // after the wait.
  auto self = shared_from_this();
  Bytes buffered;
  Bytes chunk(1024, 0);
  while (buffered.size() < PREFIX_LENGTH) {
    auto [ec, n] = co_await s->socket_->socket.async_read_some(
        asio::buffer(chunk.data(), chunk.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      s->abort();
      co_return;
    }
    // One read can bring more than the prefix: with 7 bytes held and a full chunk, buffered
    // reaches 1031. The surplus belongs to the chosen protocol and is handed on with the socket.
    buffered.append(chunk.data(), n);
  }
  s->timer.cancel();
  auto tub = tub_.lock();
  // The tub may have been destroyed or stopped during the wait.
  if (!tub || !tub->running()) {
    s->abort();
    co_return;
  }
  if (buffered.starts_with(BytesView(kNegotiationPrefix))) {
    tub->accept_negotiation(std::move(s->socket_), std::move(buffered));
  } else if (web_) {
    // Just the inner socket is moved out here, so socket_ stays non-null; sniffing_count()
    // therefore also asks whether the socket is open.
    web_->serve_tls(std::move(s->socket_->socket), std::move(buffered), tls_);
  } else {
    s->abort();  // no storage server is served over HTTPS
  }
}

std::vector<std::string> FoolscapOrHttps::add_storage_server(
    std::shared_ptr<storage::StorageServer> server, Bytes swissnum) {
  auto tub = tub_.lock();
  if (!tub) throw RuntimeError("the tub is gone");
  platform::rpc::TlsIdentity identity = tub->get_tls_identity();
  tls_ = std::make_shared<platform::web::TlsServerContext>(identity.certificate_pem,
                                                           identity.private_key_pem);
  // Copied before swissnum is moved into the HTTP server, because the addresses need it at the
  // end.
  std::string swissnum_text(swissnum.as_chars());
  storage_ = storage::HTTPServer::create(std::move(server), std::move(swissnum));
  if (web_) web_->close();
  platform::web::ServerOptions options;
  options.idle_timeout = HTTPS_IDLE_TIMEOUT;
  options.header_timeout = HTTPS_HEADER_TIMEOUT;
  options.body_timeout = HTTPS_BODY_TIMEOUT;
  options.on_error = [](std::string_view what, std::exception_ptr e) {
    log::err(e, fmt::format("HTTPS storage {} failed", what), {{"facility", "quarn.storage"}});
  };
  web_ = platform::web::Server::create(storage_->handler(), clock_, std::move(options));
  return storage_nurls(tub->get_location(), platform::web::spki_pin(tub->spki_der()),
                       swissnum_text);
}

void FoolscapOrHttps::close() {
  for (auto& w : sniffing_)
    if (auto s = w.lock()) s->abort();
  sniffing_.clear();
  if (web_) web_->close();
}

size_t FoolscapOrHttps::sniffing_count() const {
  return static_cast<size_t>(std::count_if(sniffing_.begin(), sniffing_.end(), [](const auto& w) {
    auto s = w.lock();
    return s && s->socket_ && s->socket_->socket.is_open();
  }));
}

size_t FoolscapOrHttps::https_connection_count() const {
  return web_ ? web_->connection_count() : 0;
}

std::vector<std::string> storage_nurls(std::string_view location, std::string_view spki_pin,
                                       std::string_view swissnum) {
  std::vector<std::string> nurls;
  for (const std::string& hint : platform::rpc::split_location(location)) {
    std::string_view h = hint;
    std::string scheme;
    if (h.starts_with("tcp:"))
      scheme = "pb";
    else if (h.starts_with("tor:"))
      scheme = "pb+tor";
    else
      continue;
    // Both accepted kinds have a four-character prefix. From tcp:example.net:3456 this leaves
    // example.net:3456, split at the first colon into host and port.
    std::string_view rest = h.substr(4);
    size_t colon = rest.find(':');
    std::string_view host = rest.substr(0, colon);
    std::string_view port = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    // Splitting at the first colon leaves further colons in the port: tcp:fe80::1:3456 gives host
    // fe80 and port :1:3456.
    if (port.find(':') != std::string_view::npos || host.starts_with('[')) {
      log_storage("Skipping a location hint with an IPv6 address in the storage NURLs",
                  {{"hint", hint}});
      continue;
    }
    if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != port.npos) {
      log_storage("Skipping an unreadable location hint in the storage NURLs", {{"hint", hint}});
      continue;
    }
    if (scheme == "pb+tor" && !host.ends_with(".onion")) continue;
    nurls.push_back(fmt::format("{}://{}@{}:{}/{}#v=1", scheme, spki_pin, host, port, swissnum));
  }
  return nurls;
}

}  // namespace orvanta
