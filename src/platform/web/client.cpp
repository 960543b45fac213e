#include "platform/web/client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>

#include "platform/base/loop_thread.h"
#include "platform/clock/clock.h"
#include "platform/web/coalescing_socket.h"
#include "platform/web/watchdog.h"

namespace platform::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kClientTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kClientReadChunk = 65536;

bool is_idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
    if (method == m) return true;
  return false;
}

// Verification failures that do not matter when the key is pinned.
bool is_tolerated(int error) {
  return error == X509_V_OK || error == X509_V_ERR_CERT_NOT_YET_VALID ||
         error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
         error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
}

// co_spawn needs a default-constructible result.
asio::awaitable<std::optional<tcp::socket>> connect_through(Connector connector, std::string host,
                                                            uint16_t port) {
  co_return co_await connector(std::move(host), port);
}

// A request body sent from a list of pieces, one after another, without
// joining them.
struct PiecesBody {
  struct value_type {
    std::vector<BytesView> pieces;
    uint64_t size = 0;
  };
  static uint64_t size(const value_type& v) { return v.size; }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}
    void init(boost::system::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
      ec = {};
      while (next_ < v_.pieces.size() && v_.pieces[next_].empty()) ++next_;
      if (next_ == v_.pieces.size()) return boost::none;
      BytesView piece = v_.pieces[next_++];
      return std::pair{asio::const_buffer(piece.data(), piece.size()), next_ < v_.pieces.size()};
    }

   private:
    const value_type& v_;
    size_t next_ = 0;
  };
};

using PiecesRequest = http::request<PiecesBody>;

}  // namespace

Connector direct_connector() {
  return [](std::string host, uint16_t port) -> asio::awaitable<tcp::socket> {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto endpoints =
        co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    tcp::socket socket(ex);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    co_return socket;
  };
}

// One connection to a server.
struct Connection {
  Connection(clock::Clock& clock, tcp::socket socket, ssl::context& ctx)
      : stream(std::move(socket), ctx), watchdog(clock, [this] { abort(true); }) {
    buffer.reserve(kClientReadChunk);  // reads of that size, not of 512 bytes
  }
  void abort(bool by_timeout) {
    if (aborted) return;
    aborted = true;
    timed_out = by_timeout;
    watchdog.stop();
    // A job on another thread may be sending on the socket: the socket is
    // shut, which ends the job, and closed once the job is over.
    if (sealing) {
      ::shutdown(stream.next_layer().native_handle(), SHUT_RDWR);
      return;
    }
    boost::system::error_code ec;
    stream.next_layer().close(ec);
  }
  // Whether the connection may be kept: open, with nothing held past its
  // last answer.
  bool clean() {
    PLATFORM_ASSERT_LOOP_THREAD(loop_check);
    return !aborted && buffer.size() == 0 && stream.next_layer().inbox_size() == 0 &&
           stream.next_layer().is_open();
  }
  // Whether the connection may carry another request: nothing may have
  // arrived since its last answer (an end of stream or stray bytes). The
  // system is asked only here, when a kept connection is taken, not also
  // when it is put back.
  bool usable() {
    if (!clean()) return false;
    pollfd p{stream.next_layer().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  [[noreturn]] void fail(const boost::system::error_code& ec, std::string_view doing) {
    if (timed_out) throw CancelledError(std::string(doing) + " timed out");
    abort(false);
    throw ConnectionLost(std::string(doing) + " failed: " + ec.message());
  }

  ssl::stream<CoalescingSocket> stream;
  beast::flat_buffer buffer;
  Watchdog watchdog;
  bool aborted = false;
  bool timed_out = false;
  bool sealing = false;  // a job off the loop is using the TLS stream
  // The last read off the loop found the inbox empty: whatever TLS had
  // received is opened.
  bool dry = false;
  platform::LoopThreadCheck loop_check;
};

// Runs `step` (a TLS step through the socket's synchronous face, which
// returns its error) as a job off the loop, waiting first for the socket
// to be readable when the last step found nothing to read; sends what TLS
// wrote meanwhile. A step that ends for want of input is no failure: the
// connection is then "dry" and the next call waits for more.
template <typename Step>
static asio::awaitable<boost::system::error_code> run_off_loop(Connection& c,
                                                               const ClientOptions& options,
                                                               Step step) {
  auto& socket = c.stream.next_layer();
  boost::system::error_code ec;
  // TLS may hold bytes it has received but not opened yet, which only a
  // step can tell: the socket is waited for once a step found nothing.
  if (c.dry) ec = co_await socket.wait_readable();
  if (c.aborted) ec = asio::error::operation_aborted;
  if (ec) co_return ec;
  c.sealing = true;
  try {
    co_await options.offload([&ec, &step] { ec = step(); });
  } catch (const std::exception&) {
    if (!ec) ec = asio::error::no_memory;
  }
  c.sealing = false;
  PLATFORM_ASSERT_LOOP_THREAD(c.loop_check);
  c.dry = ec == asio::error::would_block;
  if (c.dry) ec = {};
  if (c.aborted) ec = asio::error::operation_aborted;
  // Anything TLS had to answer while reading.
  if (!ec && socket.pending() > 0) ec = co_await socket.send_pending();
  co_return ec;
}

// Writes the request through TLS on the offload thread in pieces of about
// the batch capacity, each sent from there as far as the socket takes it
// without waiting. When the socket is full the loop only waits until it
// can take more, and the next job sends the rest: the copies into the
// system, and the loopback's delivery to the reader that they carry, stay
// off the loop.
static asio::awaitable<boost::system::error_code> write_off_loop(Connection& c, PiecesRequest& msg,
                                                                 const ClientOptions& options) {
  http::request_serializer<PiecesBody> sr(msg);
  auto& socket = c.stream.next_layer();
  socket.begin_batch();
  boost::system::error_code ec;
  while (!ec && (!sr.is_done() || socket.pending() > 0)) {
    c.sealing = true;
    try {
      co_await options.offload([&c, &sr, &socket, &ec] {
        for (;;) {
          while (!sr.is_done() && socket.pending() < CoalescingSocket::kCapacity) {
            http::write_some(c.stream, sr, ec);
            if (ec) return;
          }
          if (!socket.send_now(ec) || sr.is_done()) return;
        }
      });
    } catch (const std::exception&) {
      if (!ec) ec = asio::error::no_memory;
    }
    c.sealing = false;
    PLATFORM_ASSERT_LOOP_THREAD(c.loop_check);
    if (c.aborted) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return asio::error::operation_aborted;
    }
    if (!ec && socket.pending() > 0) {
      ec = co_await socket.wait_writable();
      // A connection closed meanwhile is not handed to another job.
      if (c.aborted) co_return asio::error::operation_aborted;
    }
  }
  boost::system::error_code flushed = co_await socket.flush();
  co_return ec ? ec : flushed;
}

using Key = std::pair<std::string, uint16_t>;

namespace {

// The start of a body read by the jobs that read its header: `bytes` holds
// the announced length, of which the first `got` have arrived; `failure`
// is how reading it ended, if it failed.
struct EarlyBody {
  Bytes bytes;
  size_t got = 0;
  boost::system::error_code failure;
};

}  // namespace

// Reads the header, and then the body into room of its announced length
// when that is at most `up_to`, until the body is whole or nothing more has
// arrived. The body's failures are kept in `early` for the reader: the
// answer has begun.
static boost::system::error_code read_header_and_body(
    Connection& c, http::response_parser<http::buffer_body>& parser,
    std::optional<EarlyBody>& early, uint64_t up_to) {
  boost::system::error_code e;
  http::read_header(c.stream, c.buffer, parser, e);
  if (e || !parser.is_header_done() || parser.is_done()) return e;
  const boost::optional<uint64_t> length = parser.content_length();
  if (!length || *length > up_to) return e;
  early.emplace();
  early->bytes.resize(static_cast<size_t>(*length));
  auto& body = parser.get().body();
  body.data = early->bytes.data();
  body.size = early->bytes.size();
  while (!e && !parser.is_done() && body.size > 0) http::read_some(c.stream, c.buffer, parser, e);
  early->got = early->bytes.size() - body.size;
  if (e == asio::error::would_block) return e;
  if (e && e != http::error::need_buffer) early->failure = e;
  return {};
}

ClientTls::ClientTls(bool system_roots)
    : ctx_(std::make_unique<ssl::context>(ssl::context::tls_client)) {
  ctx_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  SSL_CTX_set_options(ctx_->native_handle(), SSL_OP_NO_RENEGOTIATION);
  if (system_roots) {
    boost::system::error_code ec;
    ctx_->set_default_verify_paths(ec);
  }
  ctx_->set_verify_mode(ssl::verify_peer);
}

ClientTls::~ClientTls() = default;

std::shared_ptr<ClientTls> pinned_client_tls() {
  static const std::shared_ptr<ClientTls> shared = std::make_shared<ClientTls>(false);
  return shared;
}

struct Client::State : std::enable_shared_from_this<Client::State> {
  State(clock::Clock& c, CertificateCheck ch, Connector co, ClientOptions o)
      : clock(c),
        check(std::move(ch)),
        connector(std::move(co)),
        options(with_tls(std::move(o))),
        ctx(options.tls->native()) {}
  static ClientOptions with_tls(ClientOptions o) {
    if (!o.tls) o.tls = std::make_shared<ClientTls>(true);
    return o;
  }

  std::unique_ptr<Connection> take(const Key& key) {
    auto it = idle.find(key);
    while (it != idle.end() && !it->second.empty()) {
      std::unique_ptr<Connection> c = std::move(it->second.back());
      it->second.pop_back();
      if (c->usable()) return c;
      c->abort(false);
    }
    return nullptr;
  }

  void put_back(const Key& key, std::unique_ptr<Connection> c) {
    c->watchdog.stop();
    auto& list = idle[key];
    if (!options.persistent || list.size() >= options.max_idle_per_host || !c->clean()) {
      c->abort(false);
      return;
    }
    list.push_back(std::move(c));
  }

  // A new connection with its TLS handshake done, within the request's
  // deadline (`watch` fires the cancellation).
  asio::awaitable<std::unique_ptr<Connection>> open(const Key& key, double timeout) {
    auto self = shared_from_this();
    auto signal = std::make_shared<asio::cancellation_signal>();
    bool expired = false;
    clock::DelayedCall deadline = clock.call_later(timeout, [signal, &expired] {
      expired = true;
      signal->emit(asio::cancellation_type::terminal);
    });
    std::optional<tcp::socket> socket;
    try {
      socket = co_await asio::co_spawn(
          clock.get_executor(), connect_through(connector, key.first, key.second),
          asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    } catch (const std::exception& e) {
      deadline.cancel();
      if (expired) throw CancelledError("connecting timed out");
      throw ConnectionLost(std::string("connecting failed: ") + e.what());
    }
    deadline.cancel();
    auto c = std::make_unique<Connection>(clock, std::move(*socket), ctx);
    c->watchdog.arm(timeout);
    boost::system::error_code ip_ec;
    asio::ip::make_address(key.first, ip_ec);
    if (ip_ec) SSL_set_tlsext_host_name(c->stream.native_handle(), key.first.c_str());
    auto refused_flag = std::make_shared<bool>(false);
    // The state outlives its connections, pooled or lent to a response.
    c->stream.set_verify_callback([this, refused_flag](bool preverified, ssl::verify_context& vc) {
      bool& refused = *refused_flag;
      X509_STORE_CTX* s = vc.native_handle();
      if (!preverified && !is_tolerated(X509_STORE_CTX_get_error(s))) return false;
      if (X509_STORE_CTX_get_error_depth(s) != 0) return true;
      X509* cert = X509_STORE_CTX_get_current_cert(s);
      unsigned char* der = nullptr;
      int len = cert ? i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der) : -1;
      if (len <= 0) {
        refused = true;
        return false;
      }
      bool ok = check(BytesView(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
      OPENSSL_free(der);
      refused = !ok;
      return ok;
    });
    boost::system::error_code ec;
    if (options.offload) {
      // The key exchange and the certificate's checks run off the loop.
      bool done = false;
      while (!ec && !done) {
        ec = co_await run_off_loop(*c, options, [&c, &done] {
          boost::system::error_code e;
          c->stream.handshake(ssl::stream_base::client, e);
          done = !e;
          return e;
        });
      }
    } else {
      std::tie(ec) = co_await c->stream.async_handshake(ssl::stream_base::client, kClientTuple);
    }
    if (ec) {
      if (*refused_flag) {
        c->abort(false);
        throw CertificateRefused("the server's certificate was refused");
      }
      c->fail(ec, "the TLS handshake");
    }
    co_return c;
  }

  clock::Clock& clock;
  CertificateCheck check;
  Connector connector;
  ClientOptions options;
  ssl::context& ctx;  // of options.tls
  std::map<Key, std::vector<std::unique_ptr<Connection>>> idle;
  platform::LoopThreadCheck loop_check;
};

namespace {

class PooledResponse final : public ClientResponse {
 public:
  PooledResponse(std::shared_ptr<Client::State> state, Key key, std::unique_ptr<Connection> c,
                 std::unique_ptr<http::response_parser<http::buffer_body>> parser,
                 std::optional<EarlyBody> early)
      : state_(std::move(state)),
        key_(std::move(key)),
        conn_(std::move(c)),
        parser_(std::move(parser)),
        early_(std::move(early)) {
    // Kept only while it holds something to read, or its failure.
    if (early_ && early_->got == 0 && !early_->failure) early_.reset();
    auto& msg = parser_->get();
    status = static_cast<int>(msg.result_int());
    reason = std::string(msg.reason());
    for (const auto& f : msg) headers.add(std::string(f.name_string()), std::string(f.value()));
    if (parser_->content_length()) content_length = *parser_->content_length();
    finish_if_done();
  }
  ~PooledResponse() override {
    if (conn_) conn_->abort(false);
  }

  asio::awaitable<size_t> read_into(char* dst, size_t max) override {
    if (max == 0) co_return 0;
    if (early_) co_return take_early(dst, max);
    if (done_) co_return 0;
    if (!conn_) throw ConnectionLost("the connection is closed");
    const ClientOptions& options = state_->options;
    if (options.offload && max >= options.offload_at_least)
      co_return co_await read_off_loop(dst, max);
    for (;;) {
      parser_->get().body().data = dst;
      parser_->get().body().size = max;
      conn_->watchdog.arm(options.silence_timeout);
      auto [ec, n] =
          co_await http::async_read_some(conn_->stream, conn_->buffer, *parser_, kClientTuple);
      conn_->watchdog.disarm();
      conn_->dry = false;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) fail_reading(ec);
      size_t got = max - parser_->get().body().size;
      finish_if_done();
      if (got > 0 || done_) co_return got;
    }
  }

  // An announced body large enough to be read off the loop is made there
  // too: its room is allocated and cleared by the first job.
  asio::awaitable<Bytes> read_all(uint64_t limit) override {
    const ClientOptions& options = state_->options;
    if (early_ && early_taken_ == 0) co_return co_await read_rest_of_early(limit);
    if (early_ || done_ || !conn_ || !options.offload || !content_length ||
        *content_length < options.offload_at_least || *content_length > limit)
      co_return co_await ClientResponse::read_all(limit);
    Bytes all;
    const auto size = static_cast<size_t>(*content_length);
    size_t got = 0;
    while (!done_ && got < size) got += co_await read_off_loop(&all, got, size - got);
    all.resize(got);
    co_return all;
  }

  // The same, with the socket read and the TLS records opened by jobs on
  // another thread: the loop only waits for the socket to be readable.
  asio::awaitable<size_t> read_off_loop(char* dst, size_t max) {
    co_return co_await read_off_loop([dst] { return dst; }, max);
  }
  // Into `max` bytes at `at` of `into`, which the first job resizes to end
  // there.
  asio::awaitable<size_t> read_off_loop(Bytes* into, size_t at, size_t max) {
    co_return co_await read_off_loop(
        [into, at, max] {
          into->resize(at + max);
          return into->data() + at;
        },
        max);
  }
  // Into `max` bytes at what `place` gives, called by the first job.
  asio::awaitable<size_t> read_off_loop(std::function<char*()> place, size_t max) {
    Connection& c = *conn_;
    auto& parser = *parser_;
    bool placed = false;
    for (;;) {
      c.watchdog.arm(state_->options.silence_timeout);
      boost::system::error_code ec =
          co_await run_off_loop(c, state_->options, [&c, &parser, &placed, &place, max] {
            if (!placed) {
              parser.get().body().data = place();
              parser.get().body().size = max;
              placed = true;
            }
            // Until the body's room is full or its end is read, or nothing
            // more has arrived (would_block).
            boost::system::error_code e;
            while (!e && !parser.is_done() && parser.get().body().size > 0)
              http::read_some(c.stream, c.buffer, parser, e);
            return e == http::error::need_buffer ? boost::system::error_code{} : e;
          });
      c.watchdog.disarm();
      if (ec) fail_reading(ec);
      const size_t got = max - parser.get().body().size;
      finish_if_done();
      if (got > 0 || done_) co_return got;
    }
  }

  bool done() const override { return done_ && !early_; }

 private:
  [[noreturn]] void fail_reading(boost::system::error_code ec) {
    early_.reset();
    std::unique_ptr<Connection> lost = std::move(conn_);
    lost->fail(ec, "reading the answer");
  }

  // Moves out what of the early body is not yet taken (at most `max`);
  // once it is all taken, its failure, if any.
  size_t take_early(char* dst, size_t max) {
    const size_t n = std::min(max, early_->got - early_taken_);
    if (n == 0) fail_reading(early_->failure);
    std::memcpy(dst, early_->bytes.data() + early_taken_, n);
    early_taken_ += n;
    if (early_taken_ == early_->got && !early_->failure) early_.reset();
    return n;
  }

  // The whole body, in the room the early body was read into.
  asio::awaitable<Bytes> read_rest_of_early(uint64_t limit) {
    if (early_->failure) fail_reading(early_->failure);
    if (early_->bytes.size() > limit) throw BodyTooLong("Response length was too long");
    Bytes all = std::move(early_->bytes);
    size_t got = early_->got;
    early_.reset();
    const size_t size = all.size();
    while (!done_ && got < size) got += co_await read_off_loop(&all, got, size - got);
    all.resize(got);
    co_return all;
  }

  void finish_if_done() {
    if (!parser_->is_done()) return;
    done_ = true;
    if (parser_->get().keep_alive())
      state_->put_back(key_, std::move(conn_));
    else
      conn_->abort(false), conn_.reset();
  }

  std::shared_ptr<Client::State> state_;
  Key key_;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  std::optional<EarlyBody> early_;
  size_t early_taken_ = 0;
  bool done_ = false;
};

}  // namespace

asio::awaitable<Bytes> ClientResponse::read(size_t max) {
  Bytes out(std::min(max, kClientReadChunk), 0);
  size_t n = co_await read_into(out.data(), out.size());
  out.resize(n);
  co_return out;
}

asio::awaitable<Bytes> ClientResponse::read_all(uint64_t limit) {
  if (content_length && *content_length > limit) throw BodyTooLong("Response length was too long");
  // An announced length is held at once; otherwise the buffer grows as
  // the body comes. One byte more than allowed tells a longer body.
  Bytes all;
  uint64_t room =
      content_length ? *content_length + 1 : std::min<uint64_t>(limit + 1, kClientReadChunk);
  all.resize(static_cast<size_t>(room));
  size_t got = 0;
  for (;;) {
    if (got == all.size()) {
      if (all.size() > limit) throw BodyTooLong("Response length was too long");
      all.resize(static_cast<size_t>(std::min<uint64_t>(limit + 1, all.size() * 2)));
    }
    size_t n = co_await read_into(all.data() + got, all.size() - got);
    if (n == 0) break;
    got += n;
  }
  if (got > limit) throw BodyTooLong("Response length was too long");
  all.resize(got);
  co_return all;
}

Client::Client(clock::Clock& clock, CertificateCheck check, Connector connector,
               ClientOptions options)
    : state_(std::make_shared<State>(clock, std::move(check), std::move(connector),
                                     std::move(options))) {}

Client::~Client() { close_idle(); }

void Client::close_idle() {
  for (auto& [key, list] : state_->idle)
    for (auto& c : list) c->abort(false);
  state_->idle.clear();
}

size_t Client::idle_count() const {
  size_t n = 0;
  for (const auto& [key, list] : state_->idle) n += list.size();
  return n;
}

asio::awaitable<std::unique_ptr<ClientResponse>> Client::request(ClientRequest req) {
  auto st = state_;
  PLATFORM_ASSERT_LOOP_THREAD(st->loop_check);
  Key key{req.host, req.port};
  double timeout = req.answer_timeout.value_or(st->options.answer_timeout);

  PiecesRequest msg{http::string_to_verb(req.method), req.target, 11};
  if (msg.method() == http::verb::unknown) msg.method_string(req.method);
  bool default_port = req.port == 443;
  msg.set(http::field::host, default_port ? req.host : req.host + ":" + std::to_string(req.port));
  for (const auto& [name, value] : req.headers) msg.insert(name, value);
  auto& body = msg.body();
  if (req.body_pieces.empty()) {
    body.pieces.push_back(req.body);
  } else {
    body.pieces = std::move(req.body_pieces);
  }
  for (BytesView piece : body.pieces) body.size += piece.size();
  if (body.size > 0 || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
    msg.content_length(body.size);
  msg.keep_alive(st->options.persistent);

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> c = st->take(key);
    bool reused = c != nullptr;
    if (!c) c = co_await st->open(key, timeout);
    c->watchdog.arm(timeout);
    boost::system::error_code failure;
    if (st->options.offload && body.size >= st->options.offload_at_least) {
      failure = co_await write_off_loop(*c, msg, st->options);
    } else {
      // The request goes out in a few large sends, not one per TLS record.
      c->stream.next_layer().begin_batch();
      auto [wec, wn] = co_await http::async_write(c->stream, msg, kClientTuple);
      boost::system::error_code flushed = co_await c->stream.next_layer().flush();
      failure = wec ? wec : flushed;
    }
    auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
    parser->body_limit(boost::none);
    parser->header_limit(65536);
    std::optional<EarlyBody> early;
    if (!failure && st->options.offload && req.large_answer) {
      // Nothing can have arrived before the request went out: the socket
      // is waited for before the first job.
      c->dry = true;
      const uint64_t up_to = req.body_with_header_up_to;
      while (!failure && !parser->is_header_done()) {
        failure = co_await run_off_loop(*c, st->options, [&c, &parser, &early, up_to] {
          return read_header_and_body(*c, *parser, early, up_to);
        });
      }
    } else if (!failure) {
      auto [rec, rn] =
          co_await http::async_read_header(c->stream, c->buffer, *parser, kClientTuple);
      failure = rec;
      c->dry = false;
    }
    if (failure) {
      bool retry =
          reused && !c->timed_out && st->options.retry && is_idempotent(req.method) && attempt == 0;
      if (retry) {
        c->abort(false);
        continue;
      }
      c->fail(failure, "the request");
    }
    c->watchdog.disarm();
    co_return std::make_unique<PooledResponse>(st, key, std::move(c), std::move(parser),
                                               std::move(early));
  }
}

}  // namespace platform::web
