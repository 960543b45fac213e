/*
 * Accepts and dials TCP connections, negotiates them into mutually authenticated TLS streams and
 * hands these to Connection objects. Accepted sockets pass through serve_negotiation, dialled ones
 * through try_hint and negotiate_client; both paths swap plain-text preambles, start TLS on the
 * same socket, swap hello frames and end in add_connection. The tables in TubImpl are shared
 * without locks, so callers stay on the loop thread. Its coroutines hold a shared pointer to it
 * and recheck state after suspending, because shutdown may have run meanwhile. ReconnectorImpl
 * repeats get_reference with growing delays, and Tub is the outer handle.
 */
#include "platform/rpc/tub.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cmath>
#include <random>

#include "platform/base/endpoint.h"
#include "platform/cbor/codec.h"
#include "platform/rpc/base32.h"
#include "platform/rpc/errors.h"
#include "platform/rpc/files.h"
#include "platform/rpc/furl.h"
#include "platform/rpc/hints.h"
#include "platform/rpc/preamble.h"
#include "platform/rpc/socket.h"
#include "platform/rpc/tub_impl.h"
#include "platform/sys/filesystem.h"

namespace platform::rpc {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string_view state_text(ReconnectionState state) {
  switch (state) {
    case ReconnectionState::unstarted:
      return "unstarted";
    case ReconnectionState::connecting:
      return "connecting";
    case ReconnectionState::connected:
      return "connected";
    case ReconnectionState::waiting:
      return "waiting";
  }
  return "?";
}

namespace detail {

namespace {

constexpr size_t kMaxFurlFile = 4096;

// Self-signed, expired and not-yet-valid certificates pass; nothing else
// does. The peer's identity is its key, checked against the tub id.
int verify_peer(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  int err = X509_STORE_CTX_get_error(store);
  int depth = X509_STORE_CTX_get_error_depth(store);
  // Depth 0 is the peer's own certificate. The same errors higher up a chain still fail the
  // handshake.
  if (depth == 0 && (err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                     err == X509_V_ERR_CERT_HAS_EXPIRED || err == X509_V_ERR_CERT_NOT_YET_VALID)) {
    // Clears the stored error as well, so the session's verify result does not keep reporting a
    // failure that was accepted here.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  return 0;
}

// One context serves both directions, so this tub shows the same certificate whether it dials or
// accepts.
asio::ssl::context make_context(const Identity& id) {
  asio::ssl::context ctx(asio::ssl::context::tls);
  SSL_CTX* c = ctx.native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  ctx.use_certificate(asio::buffer(id.certificate_pem()), asio::ssl::context::pem);
  ctx.use_private_key(asio::buffer(id.private_key_pem()), asio::ssl::context::pem);
  // Without the second flag, a TLS server would let a client through with no certificate, and
  // exchange_hello would have no key from which to derive the peer's tub id.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &verify_peer);
  // OpenSSL does not check the signature on a self-signed certificate by default; this flag makes
  // it do so.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(c), X509_V_FLAG_CHECK_SS_SIGNATURE);
  // Every connection shows its certificate: no resumption.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // A TLS 1.3 server otherwise sends session tickets after the handshake, whatever the cache mode
  // is.
  SSL_CTX_set_num_tickets(c, 0);
  return ctx;
}

// Text that is blank throughout gives an empty string. Inner white space is kept.
std::string trim_text(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The failure's message; a system error's is its code's alone.
std::string reason_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return x.code().message();
  } catch (...) {
    return failure_text(e);
  }
}

// Reads up to the end of an HTTP head ("\r\n\r\n"), at most kMaxPreamble
// bytes in all; nullopt when the head is too long.
asio::awaitable<std::optional<Bytes>> read_head(tcp::socket& socket, Bytes buf) {
  for (;;) {
    // Looks before reading, because the buffer may already hold the whole head when another reader
    // started on the socket. Bytes after the blank line stay in the result.
    if (buf.find(BytesView("\r\n\r\n", 4)) != Bytes::npos) co_return buf;
    if (buf.size() >= kMaxPreamble) co_return std::nullopt;
    size_t old = buf.size();
    // Grows to the limit, reads behind the old bytes, then cuts back to what arrived: 10 bytes
    // held and 30 read leave 40. End of stream is thrown by the read.
    buf.resize(kMaxPreamble);
    size_t n = co_await socket.async_read_some(asio::buffer(buf.data() + old, kMaxPreamble - old),
                                               asio::use_awaitable);
    buf.resize(old + n);
  }
}

// Built outside the coroutines: GCC 12 mishandles initializer lists in them.
std::shared_ptr<Bytes> hello_frame(uint64_t max_message) {
  return make_frame(cbor::Value::array(
      {"hello", cbor::Value::map({{"v", kProtocolVersion}, {"max-message", max_message}})}));
}

std::shared_ptr<Bytes> close_frame(std::string_view reason) {
  return make_frame(cbor::Value::array({"close", reason}));
}

}  // namespace

// Closing the TCP layer directly makes pending reads and writes fail, which unwinds the coroutine
// using the stream. The stream is null once it has moved to a Connection, and this then leaves the
// socket alone.
void Negotiation::close() {
  closed = true;
  timeout.cancel();
  if (stream) {
    boost::system::error_code ec;
    stream->lowest_layer().close(ec);
  }
}

// A null winner cancels the whole attempt. A try is stopped according to its stage: the signal
// ends a handler's connect, while closing the negotiation ends a handshake. The flag makes
// try_hint report "cancelled" in place of a failure.
void Attempt::cancel_others(const HintTry* winner) {
  for (auto& t : tries) {
    if (&t == winner) continue;
    t.cancelled = true;
    if (t.connecting) t.cancel.emit(asio::cancellation_type::terminal);
    if (t.negotiation) t.negotiation->close();
  }
}

// The TLS context is built from the member, as the parameter has been moved from by then. This
// needs identity to be declared before ssl.
TubImpl::TubImpl(asio::any_io_executor ex_, Identity id, clock::Clock* c)
    : ex(ex_), identity(std::move(id)), ssl(make_context(identity)) {
  if (!c) {
    own_clock = std::make_unique<clock::RealClock>(ex);
    c = own_clock.get();
  }
  clock = c;
  handlers["tcp"] = make_tcp_hint_handler();
}

TubImpl::~TubImpl() = default;

std::shared_ptr<Referenceable> TubImpl::lookup(const std::string& swissnum) const {
  auto it = registered.find(swissnum);
  return it == registered.end() ? nullptr : it->second;
}

// Puts a stream under the negotiation timeout and into the set that shutdown closes. The timer
// holds a weak pointer, so it does not prolong the negotiation's life. Pair with untrack once
// negotiation ends, however it ends.
std::shared_ptr<Negotiation> TubImpl::track(std::unique_ptr<Stream> stream) {
  auto n = std::make_shared<Negotiation>();
  n->stream = std::move(stream);
  n->timeout = clock->call_later(kNegotiationTimeout, [w = std::weak_ptr<Negotiation>(n)] {
    if (auto s = w.lock()) s->close();
  });
  negotiations.insert(n);
  return n;
}

void TubImpl::untrack(const std::shared_ptr<Negotiation>& n) {
  n->timeout.cancel();
  negotiations.erase(n);
}

// --- listening ---------------------------------------------------------------

void TubImpl::start_listener(const std::shared_ptr<Listener>& l) {
  // start() and the listen methods can both reach a listener; the flag keeps it to one accept
  // loop.
  if (l->accepting || l->closed) return;
  l->accepting = true;
  asio::co_spawn(ex, accept_loop(l), log_failure("listener"));
}

asio::awaitable<void> TubImpl::accept_loop(std::shared_ptr<Listener> l) {
  auto self = shared_from_this();
  while (!l->closed) {
    SocketPtr socket;
    std::string failure;
    // An endpoint reports failure by throwing, an acceptor by error code. Both are reduced to a
    // socket or a failure text, and the pause comes later because co_await is not allowed inside a
    // catch block.
    if (l->endpoint) {
      try {
        socket = co_await l->endpoint->accept();
      } catch (...) {
        failure = reason_text(std::current_exception());
      }
    } else {
      auto [ec, s] = co_await l->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec)
        failure = ec.message();
      else
        socket = std::make_unique<Socket>(std::move(s));
    }
    // Shutdown closes the listener while this coroutine is suspended, and the accept then fails.
    // Testing the flag first ends the loop without logging that as an error.
    if (l->closed) co_return;
    if (!socket) {
      // Out of descriptors, most likely: wait rather than spin.
      log("accept failed: " + failure);
      co_await clock->sleep(1);
      continue;
    }
    on_accepted(std::move(socket));
  }
}

void TubImpl::on_accepted(SocketPtr socket) {
  boost::system::error_code ec;
  // Errors from both options are ignored: a connection without them is still usable. Disabling
  // Nagle's algorithm keeps small messages from being held back.
  socket->socket.set_option(asio::socket_base::keep_alive(true), ec);
  socket->socket.set_option(tcp::no_delay(true), ec);
  // The acceptor receives the socket before anything is read from it. It may inspect the first
  // bytes and return both through accept_negotiation, which is how one port can serve several
  // protocols.
  if (acceptor) {
    acceptor(std::move(socket));
    return;
  }
  accept_negotiation(std::move(socket), Bytes());
}

void TubImpl::accept_negotiation(SocketPtr socket, Bytes already_read) {
  if (!running) {
    boost::system::error_code ec;
    socket->socket.close(ec);
    return;
  }
  asio::co_spawn(ex, serve_negotiation(std::move(socket), std::move(already_read)),
                 log_failure("incoming negotiation"));
}

// --- negotiation ---------------------------------------------------------------

asio::awaitable<void> TubImpl::serve_negotiation(SocketPtr socket, Bytes already_read) {
  auto self = shared_from_this();
  auto n = track(std::make_unique<Stream>(std::move(socket->socket), ssl));
  // Runs on normal return and on exceptions alike. It is declared after self, so it is destroyed
  // first, while the tub is still sure to exist.
  struct Untrack {
    TubImpl* tub;
    std::shared_ptr<Negotiation> n;
    ~Untrack() { tub->untrack(n); }
  } untrack_at_exit{this, n};
  // The preamble travels in clear text, so it uses the TCP layer beneath the TLS stream.
  tcp::socket& tcp_socket = n->stream->next_layer();

  std::optional<Bytes> head = co_await read_head(tcp_socket, std::move(already_read));
  // A head that exceeded the limit gets the same bad-request answer as a malformed one.
  std::string_view answer =
      head ? answer_preamble(head->as_chars(), identity.tub_id()) : kBadRequest;
  co_await asio::async_write(tcp_socket, asio::buffer(answer.data(), answer.size()),
                             asio::use_awaitable);
  if (answer != kSwitching) {
    boost::system::error_code ec;
    tcp_socket.shutdown(tcp::socket::shutdown_send, ec);
    tcp_socket.close(ec);
    co_return;
  }
  co_await n->stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  ConnectionInit init = co_await exchange_hello(*n);
  // A timeout or shutdown may have struck during the awaits above. The stream then stays in the
  // negotiation and goes away with it.
  if (n->closed || !running) co_return;
  // Ownership moves at the last moment; until then n->close() has to be able to reach the socket.
  init.stream = std::move(n->stream);
  add_connection(std::move(init));
}

// Client half of the negotiation. The returned init has no stream yet: try_hint moves it in after
// checking that this try has won.
asio::awaitable<ConnectionInit> TubImpl::negotiate_client(const std::shared_ptr<Negotiation>& n,
                                                          const std::string& tub_id) {
  auto self = shared_from_this();
  tcp::socket& tcp_socket = n->stream->next_layer();
  std::string preamble = client_preamble(tub_id);
  co_await asio::async_write(tcp_socket, asio::buffer(preamble), asio::use_awaitable);
  Bytes nothing_read;
  std::optional<Bytes> head = co_await read_head(tcp_socket, std::move(nothing_read));
  if (!head) throw ConnectionError("the server's answer is too long");
  std::string_view text = head->as_chars();
  // The comparison covers the whole buffer, so extra bytes after the expected answer are refused
  // too.
  if (text != kSwitching) {
    if (text.starts_with("HTTP/1.1 404"))
      throw ConnectionError("the server does not host that tub");
    // When there is no line end, find gives npos and min picks 100; substr then clips to the
    // text's length. Bytes outside printable ASCII become '?', because this line ends up in error
    // messages and logs.
    std::string line(text.substr(0, std::min(text.find("\r\n"), size_t{100})));
    for (char& c : line)
      if (static_cast<uint8_t>(c) < 0x20 || static_cast<uint8_t>(c) >= 0x7f) c = '?';
    throw ConnectionError("the server refused the connection: " + line);
  }
  co_await n->stream->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  X509* cert = SSL_get0_peer_certificate(n->stream->native_handle());
  if (!cert) throw ConnectionError("the server presented no certificate");
  ConnectionInit init = co_await exchange_hello(*n);
  if (init.peer_tub_id != tub_id)
    throw ConnectionError(fmt::format("the server is tub {}, not {}", init.peer_tub_id, tub_id));
  init.outgoing = true;
  co_return init;
}

// Both sides run this same routine, writing before they read, so neither waits for the other to
// speak first.
asio::awaitable<ConnectionInit> TubImpl::exchange_hello(Negotiation& n) {
  auto self = shared_from_this();
  ConnectionInit init;
  X509* cert = SSL_get0_peer_certificate(n.stream->native_handle());
  if (!cert) throw ConnectionError("the peer presented no certificate");
  {
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
    unsigned char* der = nullptr;
    // With a null der, OpenSSL allocates the output, which must be freed after copying. The id
    // depends on the public key alone, so a new certificate for the same key keeps the same tub
    // id.
    int len = pub ? i2d_X509_PUBKEY(pub, &der) : -1;
    if (len <= 0) throw ConnectionError("the peer's certificate has no usable key");
    Bytes spki(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    init.peer_tub_id = base32_encode(tub_id_of_spki(spki));
  }
  // The peer learns this tub's id from the certificate; checking it before
  // speaking is the client's part.
  std::shared_ptr<Bytes> hello = hello_frame(options.max_message);
  co_await asio::async_write(*n.stream, asio::buffer(hello->data(), hello->size()),
                             asio::use_awaitable);
  // The reader lives in init and travels on to the Connection, so anything it has buffered beyond
  // the hello goes along. The size limit here is the hello's own, not max-message.
  std::shared_ptr<Bytes> frame = co_await init.reader.next(*n.stream, kMaxHello);
  cbor::Value m;
  try {
    m = cbor::decode(frame->view());
  } catch (const cbor::CborError&) {
    throw ConnectionError("the peer's hello does not decode");
  }
  if (!m.is_array() || m.size() != 2 || !m[0].is_text() || m[0].as_text() != "hello" ||
      !m[1].is_map())
    throw ConnectionError("the peer did not say hello");
  const cbor::Value* v = m[1].find("v");
  const cbor::Value* max = m[1].find("max-message");
  if (!v || !v->is_uint() || v->as_uint() != kProtocolVersion) {
    // The peer is told why before the connection drops. The frame stays in a named pointer so that
    // its bytes outlive the asynchronous write.
    std::shared_ptr<Bytes> bye = close_frame("unsupported version");
    co_await asio::async_write(*n.stream, asio::buffer(bye->data(), bye->size()),
                               asio::use_awaitable);
    throw ConnectionError("the peer speaks an unsupported version");
  }
  if (!max || !max->is_uint() || max->as_uint() == 0)
    throw ConnectionError("the peer's hello has no message limit");
  // Limits beyond 32 bits are clamped, not refused: 5000000000 becomes 4294967295. Zero was
  // rejected above, since no message could be sent under it.
  init.peer_max_message = std::min<uint64_t>(max->as_uint(), 0xffffffff);
  boost::system::error_code ec;
  // Failing to learn the address is not an error; the peer fields just keep their defaults.
  tcp::endpoint remote = n.stream->lowest_layer().remote_endpoint(ec);
  if (!ec) {
    init.peer.host = remote.address().to_string();
    init.peer.port = remote.port();
    init.peer.is_ipv4 = remote.address().is_v4();
  }
  co_return init;
}

// The direction is read before init is moved away. Outgoing connections are also entered by tub
// id, where get_connection finds them for reuse; incoming ones are not. Both tables are filled
// before start(), so that a connection closing early finds its entries to remove.
std::shared_ptr<Connection> TubImpl::add_connection(ConnectionInit init) {
  bool out = init.outgoing;
  if (!init.info) init.info = std::make_shared<ConnectionInfo>();
  auto conn = std::make_shared<Connection>(shared_from_this(), std::move(init));
  connections.insert(conn);
  if (out) outgoing[conn->peer_tub_id()] = conn;
  conn->start();
  return conn;
}

void TubImpl::connection_closed(const std::shared_ptr<Connection>& conn) {
  connections.erase(conn);
  auto it = outgoing.find(conn->peer_tub_id());
  if (it != outgoing.end()) {
    auto live = it->second.lock();
    // A newer connection to the same tub may have taken this slot. It is kept, and the entry goes
    // only if it is stale or belongs to the closing connection.
    if (!live || live == conn) outgoing.erase(it);
  }
}

// --- connecting ----------------------------------------------------------------

asio::awaitable<std::shared_ptr<Connection>> TubImpl::get_connection(
    const std::string& tub_id, const std::vector<std::string>& hints,
    const std::function<void(std::shared_ptr<ConnectionInfo>)>& on_info) {
  auto self = shared_from_this();
  if (auto it = outgoing.find(tub_id); it != outgoing.end()) {
    // A connection can be dead before connection_closed has removed it, so finding an entry is not
    // enough.
    if (auto conn = it->second.lock(); conn && !conn->dead()) {
      if (on_info) on_info(conn->info());
      co_return conn;
    }
  }
  std::shared_ptr<Attempt> attempt;
  if (auto it = attempts.find(tub_id); it != attempts.end()) {
    // A caller that arrives during an attempt shares its outcome. The hints it brought are not
    // added to that attempt.
    attempt = it->second;
  } else {
    attempt = std::make_shared<Attempt>();
    attempt->tub_id = tub_id;
    // Without hints no try would ever call hint_done, so the result is failed here. The attempt
    // stays out of the table, and a later call with hints starts afresh.
    if (hints.empty()) {
      attempt->result->fire_error_if_not_fired(std::make_exception_ptr(
          ConnectionError(fmt::format("no connection hints for tub {}", tub_id))));
    } else {
      attempts[tub_id] = attempt;
      // The full count and the complete list are in place before any coroutine starts. The
      // coroutines keep pointers into tries, and hint_done counts down from this number.
      attempt->remaining = hints.size();
      for (const auto& hint : hints) attempt->tries.emplace_back().hint = hint;
      for (auto& t : attempt->tries)
        asio::co_spawn(ex, try_hint(attempt, &t), log_failure("connection attempt"));
    }
  }
  // Reported before waiting, so the caller can follow the progress of the tries.
  if (on_info) on_info(attempt->info);
  std::shared_ptr<Promise<std::shared_ptr<Connection>>> result = attempt->result;
  co_return co_await wait_for(std::move(result));
}

// Takes one hint from handler lookup to finished connection, racing the attempt's other tries.
// Holding the attempt keeps t valid. Status is recorded under the hint as given, while the handler
// receives the normalized form.
asio::awaitable<void> TubImpl::try_hint(std::shared_ptr<Attempt> a, HintTry* t) {
  auto self = shared_from_this();
  const std::string hint = t->hint;
  ConnectionInfo& info = *a->info;
  std::string normalized = normalize_hint(hint);
  std::string type = hint_type(normalized);
  auto h = handlers.find(type);
  // A handler registered as null counts as missing.
  if (h == handlers.end() || !h->second) {
    info.connectors[hint] = "no handler for " + type;
    a->failures.push_back(fmt::format("{}: no handler for {}", hint, type));
    hint_done(a);
    co_return;
  }
  std::shared_ptr<ConnectionHintHandler> handler = h->second;
  info.connection_handlers[hint] = handler->describe();
  info.connectors[hint] = "connecting";
  std::exception_ptr failure;
  try {
    t->connecting = true;
    // Named, not temporaries in the co_await: GCC 12 destroys such
    // temporaries twice.
    std::function<void(std::string)> status = [a, hint](std::string text) {
      if (!a->won) a->info->connectors[hint] = std::move(text);
    };
    asio::awaitable<SocketPtr> connecting = handler->connect(normalized, std::move(status));
    // Spawned separately so that the cancellation slot applies to the handler's whole connect
    // operation, which cancel_others can then end.
    SocketPtr socket = co_await asio::co_spawn(
        ex, std::move(connecting),
        asio::bind_cancellation_slot(t->cancel.slot(), asio::use_awaitable));
    t->connecting = false;
    // Another try may have won, or the tub stopped, just as this socket arrived. The exception
    // goes to the common failure path below.
    if (a->won || !running) throw ConnectionError("cancelled");
    boost::system::error_code ec;
    socket->socket.set_option(asio::socket_base::keep_alive(true), ec);
    auto n = track(std::make_unique<Stream>(std::move(socket->socket), ssl));
    t->negotiation = n;
    ConnectionInit init;
    std::exception_ptr negotiation_failure;
    try {
      init = co_await negotiate_client(n, a->tub_id);
    } catch (...) {
      // The exception is parked so that untrack runs on both outcomes before it is rethrown.
      negotiation_failure = std::current_exception();
    }
    untrack(n);
    t->negotiation.reset();
    if (negotiation_failure) std::rethrow_exception(negotiation_failure);
    // The last check before claiming the win. No await follows up to the end of the try block, so
    // on the loop thread two tries cannot both pass it.
    if (a->won || !running || n->closed) {
      n->close();
      throw ConnectionError("cancelled");
    }
    a->won = true;
    info.connectors[hint] = "connected";
    info.winning_hint = hint;
    info.established_at = clock->now();
    a->cancel_others(t);
    // Comparing the pointer protects a newer attempt for the same tub that may have taken the
    // entry.
    if (auto it = attempts.find(a->tub_id); it != attempts.end() && it->second == a)
      attempts.erase(it);
    init.stream = std::move(n->stream);
    init.info = a->info;
    a->result->fire_if_not_fired(add_connection(std::move(init)));
  } catch (...) {
    failure = std::current_exception();
  }
  t->connecting = false;
  if (failure) {
    std::string reason = reason_text(failure);
    // The flag decides the wording because closing a loser's socket surfaces as an ordinary
    // network error.
    info.connectors[hint] = t->cancelled ? "cancelled" : "failed: " + reason;
    a->failures.push_back(fmt::format("{}: {}", hint, reason));
  }
  hint_done(a);
}

// Called once by each try, winner included. With three hints, remaining goes 3, 2, 1, 0, and the
// waiters see an error only if the last one finishes without a winner. The decrement must stay
// first in the condition so that it is not skipped.
void TubImpl::hint_done(const std::shared_ptr<Attempt>& a) {
  if (--a->remaining > 0 || a->won) return;
  if (auto it = attempts.find(a->tub_id); it != attempts.end() && it->second == a)
    attempts.erase(it);
  std::string reasons;
  for (const auto& f : a->failures) reasons += (reasons.empty() ? "" : "; ") + f;
  a->result->fire_error_if_not_fired(std::make_exception_ptr(
      ConnectionError(fmt::format("could not connect to tub {}: {}", a->tub_id, reasons))));
}

asio::awaitable<RemoteReferencePtr> TubImpl::get_reference(
    std::string furl, std::function<void(std::shared_ptr<ConnectionInfo>)> on_info) {
  auto self = shared_from_this();
  Furl f = parse_furl(furl);
  if (!running) throw RuntimeError("the tub is not running");
  std::shared_ptr<Connection> conn = co_await get_connection(f.tub_id, f.hints, on_info);
  std::vector<Value> args;
  args.emplace_back(f.swissnum);
  // Object 0 on the peer answers "resolve", turning the swissnum from the URL into a live
  // reference.
  std::shared_ptr<CallPromise> resolving = conn->call(0, "resolve", std::move(args), nullptr);
  Value v = co_await wait_for(std::move(resolving));
  if (!v.is_remote()) throw Violation("resolve() answered " + describe(v));
  RemoteReferencePtr ref = v.as_remote();
  // A reference that already carries a URL keeps it.
  if (ref->furl_.empty()) ref->furl_ = std::move(furl);
  co_return ref;
}

// --- reconnector ---------------------------------------------------------------

class ReconnectorImpl final : public Reconnector,
                              public std::enable_shared_from_this<ReconnectorImpl> {
 public:
  // Works as a state machine: unstarted, connecting, then connected or waiting, and back to
  // connecting after a delay. It holds the tub weakly, and its timers and callbacks hold it weakly
  // in turn, so a pending retry keeps neither alive.
  ReconnectorImpl(const std::shared_ptr<TubImpl>& tub, std::string furl,
                  std::function<void(RemoteReferencePtr)> on_connect)
      : tub_(tub),
        furl_(std::move(furl)),
        on_connect_(std::move(on_connect)),
        rng_(std::random_device{}()) {}

  // The tub started (or was running when this was made).
  void begin() {
    if (state_ == ReconnectionState::unstarted && !stopped_) attempt();
  }

  void stop_connecting() override {
    // A run() already in flight cannot be recalled; it sees this flag when it resumes and ends.
    // The disconnect callback is withdrawn before the reference is dropped.
    stopped_ = true;
    retry_.cancel();
    next_attempt_.reset();
    if (ref_) ref_->dont_notify_on_disconnect(marker_);
    ref_.reset();
  }

  void reset() override {
    // Acts just while a retry is pending, so it cannot start a second attempt beside a running
    // one. The delay sequence begins again from its shortest step.
    if (stopped_ || state_ != ReconnectionState::waiting) return;
    retry_.cancel();
    failures_ = 0;
    attempt();
  }

  ReconnectionInfo get_reconnection_info() const override {
    ReconnectionInfo r;
    r.state = state_;
    if (info_) r.connection_info = *info_;
    r.last_attempt = last_attempt_;
    r.next_attempt = next_attempt_;
    return r;
  }

 private:
  void attempt() {
    auto tub = tub_.lock();
    if (!tub || stopped_ || !tub->running) return;
    state_ = ReconnectionState::connecting;
    last_attempt_ = tub->clock->now();
    next_attempt_.reset();
    asio::co_spawn(tub->ex, run(), tub->log_failure("reconnector"));
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    auto tub = tub_.lock();
    if (!tub) co_return;
    RemoteReferencePtr ref;
    try {
      std::function<void(std::shared_ptr<ConnectionInfo>)> on_info =
          [w = weak_from_this()](std::shared_ptr<ConnectionInfo> info) {
            // Stored while the attempt is still under way, so get_reconnection_info can show how
            // the hints are faring.
            if (auto s = w.lock()) s->info_ = std::move(info);
          };
      asio::awaitable<RemoteReferencePtr> getting = tub->get_reference(furl_, std::move(on_info));
      ref = co_await std::move(getting);
    } catch (const std::exception&) {
    }
    if (stopped_) co_return;
    // A failed attempt leaves ref null. A connection may also have been lost between the answer
    // and this point, in which case no disconnect callback should be relied upon.
    if (!ref || !ref->is_connected()) {
      wait(delay(failures_++));
      co_return;
    }
    state_ = ReconnectionState::connected;
    failures_ = 0;
    ref_ = ref;
    marker_ = ref->notify_on_disconnect([w = weak_from_this()] {
      if (auto s = w.lock()) s->lost();
    });
    // Posting runs the user's callback outside this coroutine. It rechecks stopped_ because
    // stop_connecting may run in between, and carries its own ref because lost() may clear the
    // member.
    asio::post(tub->ex, [w = weak_from_this(), ref, tub_w = tub_] {
      auto s = w.lock();
      if (!s || s->stopped_) return;
      try {
        s->on_connect_(ref);
      } catch (const std::exception& e) {
        if (auto t = tub_w.lock()) t->log(std::string("connection callback failed: ") + e.what());
      }
    });
  }

  void lost() {
    ref_.reset();
    if (stopped_) return;
    wait(delay(failures_++));  // failures_ is 0 since the connection was made
  }

  // Grows by half per failure: 1, 1.5, 2.25 seconds and so on, reaching the 300 cap at n = 15. The
  // random factor is applied after the cap, so the longest wait lies between 270 and 330 seconds;
  // it spreads out clients that lost the same server.
  double delay(unsigned n) {
    double base = std::min(std::pow(1.5, n), 300.0);
    return base * std::uniform_real_distribution<double>(0.9, 1.1)(rng_);
  }

  void wait(double seconds) {
    auto tub = tub_.lock();
    if (!tub || !tub->running) return;
    state_ = ReconnectionState::waiting;
    next_attempt_ = tub->clock->now() + seconds;
    retry_ = tub->clock->call_later(seconds, [w = weak_from_this()] {
      if (auto s = w.lock()) s->attempt();
    });
  }

  std::weak_ptr<TubImpl> tub_;
  std::string furl_;
  std::function<void(RemoteReferencePtr)> on_connect_;
  std::mt19937_64 rng_;
  ReconnectionState state_ = ReconnectionState::unstarted;
  bool stopped_ = false;
  unsigned failures_ = 0;
  std::shared_ptr<ConnectionInfo> info_;
  std::optional<double> last_attempt_;
  std::optional<double> next_attempt_;
  clock::DelayedCall retry_;
  RemoteReferencePtr ref_;
  RemoteReference::DisconnectMarker marker_ = 0;

  friend class TubImpl;
};

// --- life cycle ------------------------------------------------------------------

void TubImpl::start() {
  if (shut_down) throw RuntimeError("a stopped tub cannot start again");
  running = true;
  for (auto& l : listeners) start_listener(l);
  // Strong pointers are gathered first, so begin() is called while walking a private list and not
  // the shared one.
  std::vector<std::shared_ptr<ReconnectorImpl>> live;
  for (auto& w : reconnectors)
    if (auto r = w.lock()) live.push_back(std::move(r));
  for (auto& r : live) r->begin();
}

// Flags go first, so that coroutines resumed by the closings below see a stopped tub. Reconnectors
// are stopped before connections close; otherwise each loss would be taken as a reason to retry.
// Repeated calls do nothing.
void TubImpl::shutdown(const std::string& reason) {
  if (shut_down) return;
  shut_down = true;
  running = false;
  for (auto& w : reconnectors)
    if (auto r = w.lock()) r->stop_connecting();
  reconnectors.clear();
  for (auto& l : listeners) {
    l->closed = true;
    boost::system::error_code ec;
    if (l->acceptor) l->acceptor->close(ec);
    if (l->endpoint) l->endpoint->close();
  }
  listeners.clear();
  // Works on a copy, because a negotiation that ends removes itself from the set. The connections
  // below are copied for the same reason.
  auto negs = negotiations;
  for (auto& n : negs) n->close();
  // Emptying the table first means a try that finishes later finds no entry to erase. Its own
  // report of failure is ignored too, as the waiters have been given the shutdown reason.
  auto atts = std::move(attempts);
  attempts.clear();
  for (auto& [id, a] : atts) {
    a->cancel_others(nullptr);
    a->result->fire_error_if_not_fired(std::make_exception_ptr(ConnectionError(reason)));
  }
  auto conns = connections;
  for (auto& c : conns) c->close(reason);
  connections.clear();
  outgoing.clear();
}

}  // namespace detail

// --- Tub -----------------------------------------------------------------------------

Tub::Tub(asio::any_io_executor ex, clock::Clock* clock)
    : impl_(std::make_shared<detail::TubImpl>(ex, Identity::generate(), clock)) {}

// Reusing the certificate file keeps the tub id, and so the URLs built on it, across restarts. The
// other constructor makes a new identity on each run.
Tub::Tub(asio::any_io_executor ex, const std::filesystem::path& cert_file, clock::Clock* clock)
    : impl_(std::make_shared<detail::TubImpl>(ex, Identity::load_or_create(cert_file), clock)) {}

Tub::~Tub() {
  // The implementation can outlive this handle, since suspended coroutines share it. Clearing the
  // objects and callbacks afterwards releases what callers lent to the tub.
  impl_->shutdown("the tub is gone");
  // Coroutines still running keep the state; what it holds for others goes now.
  impl_->registered.clear();
  impl_->handlers.clear();
  impl_->acceptor = nullptr;
  impl_->log_fn = nullptr;
}

const std::string& Tub::tub_id() const { return impl_->identity.tub_id(); }

size_t Tub::peak_unsent_output() const {
  size_t peak = 0;
  for (const auto& c : impl_->connections) peak = std::max(peak, c->peak_unsent_output());
  return peak;
}

// Counts the connections currently held, so the total falls when one closes.
uint64_t Tub::output_written() const {
  uint64_t total = 0;
  for (const auto& c : impl_->connections) total += c->output_written();
  return total;
}

const Bytes& Tub::tub_id_bytes() const { return impl_->identity.tub_id_bytes(); }
const Bytes& Tub::spki_der() const { return impl_->identity.spki_der(); }

TlsIdentity Tub::get_tls_identity() const {
  return {impl_->identity.certificate_pem(), impl_->identity.private_key_pem()};
}

void Tub::set_option(std::string_view name, OptionValue value) {
  PLATFORM_ASSERT_LOOP_THREAD(impl_->loop_check);
  auto& o = impl_->options;
  auto as_bool = [&]() -> bool {
    if (auto* b = std::get_if<bool>(&value)) return *b;
    throw ValueError(fmt::format("tub option {} takes true or false", name));
  };
  auto as_seconds = [&]() -> double {
    // The starting value of -1 makes a wrong type fail the same test as a negative number. Writing
    // it as !(v >= 0) also refuses NaN.
    double v = -1;
    if (auto* i = std::get_if<int64_t>(&value)) v = static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&value)) v = *d;
    if (!(v >= 0)) throw ValueError(fmt::format("tub option {} takes seconds (>= 0)", name));
    return v;
  };
  if (name == "logLocalFailures") {
    o.log_local_failures = as_bool();
  } else if (name == "logRemoteFailures") {
    o.log_remote_failures = as_bool();
  } else if (name == "expose-remote-exception-types" || name == "accept-gifts") {
    // False is accepted and changes nothing, so that callers may state it explicitly.
    if (as_bool()) throw ValueError(fmt::format("tub option {} can only be false", name));
  } else if (name == "keepaliveTimeout") {
    o.keepalive = as_seconds();
  } else if (name == "disconnectTimeout") {
    o.disconnect = as_seconds();
  } else if (name == "max-message") {
    // The range matches the 32-bit clamp in exchange_hello. The value is announced in hellos sent
    // after this call; peers already connected are not told.
    auto* i = std::get_if<int64_t>(&value);
    if (!i || *i < 1 || *i > 0xffffffff)
      throw ValueError("tub option max-message takes a byte count from 1 to 2^32-1");
    o.max_message = static_cast<uint64_t>(*i);
  } else {
    throw KeyError(fmt::format("unknown tub option '{}'", name));
  }
}

void Tub::set_log_function(std::function<void(const std::string&)> log) {
  impl_->log_fn = std::move(log);
}

uint16_t Tub::listen_on(std::string_view description) {
  PLATFORM_ASSERT_LOOP_THREAD(impl_->loop_check);
  ListenEndpoint e = parse_listen_endpoint(description);
  if (e.tls())
    throw ValueError(
        fmt::format("bad listening endpoint '{}': a tub listens on tcp only", description));
  // Without an interface the tub listens on all IPv4 addresses.
  asio::ip::address address = asio::ip::address_v4::any();
  if (!e.interface.empty()) address = asio::ip::make_address(e.interface);
  const int default_backlog = asio::socket_base::max_listen_connections;
  const int backlog = e.backlog ? *e.backlog : default_backlog;
  auto l = std::make_shared<detail::Listener>();
  l->acceptor = std::make_unique<tcp::acceptor>(impl_->ex);
  tcp::endpoint endpoint(address, e.port);
  // Each step runs only if those before it succeeded, so ec holds the first failure when it is
  // thrown.
  boost::system::error_code ec;
  l->acceptor->open(endpoint.protocol(), ec);
  if (!ec) l->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) l->acceptor->bind(endpoint, ec);
  if (!ec) l->acceptor->listen(backlog, ec);
  if (ec) throw OSError(ec.value(), std::string(description));
  // Read back from the socket because port 0 asks the kernel to choose one.
  uint16_t bound = l->acceptor->local_endpoint().port();
  impl_->listeners.push_back(l);
  if (impl_->running) impl_->start_listener(l);
  return bound;
}

uint16_t Tub::listen_on_fd(int fd) {
  PLATFORM_ASSERT_LOOP_THREAD(impl_->loop_check);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  throw_errno_if(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0, "socket");
  auto l = std::make_shared<detail::Listener>();
  l->acceptor = std::make_unique<tcp::acceptor>(impl_->ex);
  boost::system::error_code ec;
  // The acceptor owns the descriptor from here and closes it at shutdown. A family other than IPv6
  // is treated as IPv4.
  l->acceptor->assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) throw OSError(ec.value(), "socket");
  int listening = 0;
  socklen_t optlen = sizeof listening;
  // A descriptor inherited from a service manager may already be listening, and then keeps its
  // backlog. If the query itself fails, listen is tried anyway.
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening)
    l->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw OSError(ec.value(), "socket");
  uint16_t port = l->acceptor->local_endpoint().port();
  impl_->listeners.push_back(l);
  if (impl_->running) impl_->start_listener(l);
  return port;
}

void Tub::listen_on_endpoint(std::shared_ptr<ServerEndpoint> endpoint) {
  PLATFORM_ASSERT_LOOP_THREAD(impl_->loop_check);
  auto l = std::make_shared<detail::Listener>();
  l->endpoint = std::move(endpoint);
  impl_->listeners.push_back(l);
  if (impl_->running) impl_->start_listener(l);
}

void Tub::set_location(std::string_view location) {
  PLATFORM_ASSERT_LOOP_THREAD(impl_->loop_check);
  impl_->location = std::string(location);
  impl_->location_set = true;
}

const std::string& Tub::get_location() const { return impl_->location; }

uint16_t Tub::allocate_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  throw_errno_if(fd < 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is saved first because close() may overwrite it.
    int e = errno;
    ::close(fd);
    throw OSError(e, "socket");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

void Tub::set_connection_acceptor(std::function<void(SocketPtr)> acceptor) {
  impl_->acceptor = std::move(acceptor);
}

void Tub::accept_negotiation(SocketPtr socket, Bytes already_read) {
  PLATFORM_ASSERT_LOOP_THREAD(impl_->loop_check);
  impl_->accept_negotiation(std::move(socket), std::move(already_read));
}

std::string Tub::register_reference(std::shared_ptr<Referenceable> object,
                                    std::optional<std::string> name,
                                    std::optional<std::filesystem::path> furl_file) {
  PLATFORM_ASSERT_LOOP_THREAD(impl_->loop_check);
  if (!object) throw ValueError("register_reference() needs an object");
  if (!impl_->location_set)
    throw RuntimeError("set_location() must come before register_reference()");
  std::string swissnum;
  // The swissnum is chosen in order: from the URL file, from the given name, from an earlier
  // registration of the same object, and last a new one. The file outranks the name, so an object
  // keeps its published URL even when the name passed in changes.
  if (furl_file) {
    if (auto text = detail::read_small_file(*furl_file, detail::kMaxFurlFile)) {
      Furl old = parse_furl(detail::trim_text(*text));
      if (old.tub_id != tub_id())
        throw ValueError(
            fmt::format("{} holds a reference URL of another tub", furl_file->string()));
      swissnum = old.swissnum;
    }
  }
  if (swissnum.empty() && name) swissnum = *name;
  if (swissnum.empty())
    for (const auto& [s, o] : impl_->registered)
      if (o == object) swissnum = s;
  if (swissnum.empty()) swissnum = new_swissnum();
  Furl furl{tub_id(), split_location(impl_->location), swissnum};
  std::string text = furl.to_string();
  parse_furl(text);  // refuses a name or location that would not parse back
  // emplace does not replace an entry. Registering the same object again under its name is fine,
  // while a different object is refused.
  auto [it, added] = impl_->registered.emplace(swissnum, object);
  if (!added && it->second != object)
    throw ValueError("another object is registered under that name");
  // Written after the checks and the registration, so a refused call leaves the file as it was.
  if (furl_file) {
    const std::string line = text + "\n";
    sys::write_file_through_sibling(*sys::posix_filesystem(), furl_file->string(), BytesView(line),
                                    sys::Access::owner_only);
  }
  return text;
}

asio::awaitable<RemoteReferencePtr> Tub::get_reference(std::string furl) {
  PLATFORM_ASSERT_LOOP_THREAD(impl_->loop_check);
  // The thread check runs at the call itself; parsing and connecting begin when the result is
  // awaited.
  return impl_->get_reference(std::move(furl), nullptr);
}

std::shared_ptr<Reconnector> Tub::connect_to(std::string furl,
                                             std::function<void(RemoteReferencePtr)> on_connect) {
  PLATFORM_ASSERT_LOOP_THREAD(impl_->loop_check);
  // A malformed URL is reported to the caller here. Inside run() the error would be swallowed and
  // retried without end.
  parse_furl(furl);
  auto r = std::make_shared<detail::ReconnectorImpl>(impl_, std::move(furl), std::move(on_connect));
  std::erase_if(impl_->reconnectors, [](const auto& w) { return w.expired(); });
  // The list holds weak pointers, so the caller must keep the returned object for reconnecting to
  // go on. Expired entries are swept out whenever one is added.
  impl_->reconnectors.push_back(r);
  if (impl_->running) r->begin();
  return r;
}

void Tub::add_connection_hint_handler(std::string type, std::shared_ptr<ConnectionHintHandler> h) {
  PLATFORM_ASSERT_LOOP_THREAD(impl_->loop_check);
  impl_->handlers[std::move(type)] = std::move(h);
}

void Tub::remove_all_connection_hint_handlers() { impl_->handlers.clear(); }

void Tub::start_service() {
  PLATFORM_ASSERT_LOOP_THREAD(impl_->loop_check);
  // Throws for a tub that was shut down, before the base class is told that the service started.
  impl_->start();
  Service::start_service();
}

asio::awaitable<void> Tub::stop_service() {
  PLATFORM_ASSERT_LOOP_THREAD(impl_->loop_check);
  // The base class stops first, while connections are still up; shutdown then closes them.
  co_await Service::stop_service();
  impl_->shutdown("the tub stopped");
}

}  // namespace platform::rpc
