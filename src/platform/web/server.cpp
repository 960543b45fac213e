#include "platform/web/server.h"

#include <sys/sendfile.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <span>

#include "platform/clock/clock.h"
#include "platform/web/coalescing_socket.h"
#include "platform/web/file_body.h"
#include "platform/web/hangup_watch.h"
#include "platform/web/tls.h"
#include "platform/web/watchdog.h"
#include "platform/web/websocket.h"

namespace platform::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 65536;
// How long, and for how many bytes, a closing connection keeps reading what
// the client still sends, so that the client sees the answer rather than a
// reset.
constexpr double kLingerSeconds = 2;
constexpr size_t kLingerBytes = 1 << 20;

bool is_bodyless_status(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The most of a body handed to the socket in one write: a large answer
// goes out over several turns of the loop rather than in one long send.
constexpr size_t kWriteSlice = 256 * 1024;

// How an answer's length is told.
enum class Framing { as_given, length, chunked };

bool has_framing_fields(const Headers& headers) {
  for (const auto& [name, value] : headers)
    if (iequals(name, "Connection") || iequals(name, "Transfer-Encoding")) return true;
  return false;
}

void append_number(std::string& out, uint64_t n, int base = 10) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n, base).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += trim_blanks(value);
  out += "\r\n";
}

// The status line and header block of an answer whose fields hold no
// Connection or Transfer-Encoding, as the HTTP library's serializer writes
// them: the answer's fields in order, then the server's own that the answer
// does not set, then "Connection: close" when the connection ends, then the
// framing field, which replaces any Content-Length given.
std::string response_head(int status, const Headers& headers, const Headers& defaults, bool keep,
                          Framing framing, uint64_t length) {
  std::string out;
  out.reserve(256);
  const unsigned code = static_cast<unsigned>(status);
  out += "HTTP/1.1 ";
  out += static_cast<char>('0' + code / 100);
  out += static_cast<char>('0' + (code / 10) % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(code));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  const bool replace_length = framing != Framing::as_given;
  for (const auto& [name, value] : headers)
    if (!replace_length || !iequals(name, "Content-Length")) append_field(out, name, value);
  for (const auto& [name, value] : defaults)
    if (!headers.contains(name) && (!replace_length || !iequals(name, "Content-Length")))
      append_field(out, name, value);
  if (!keep) out += "Connection: close\r\n";
  if (framing == Framing::length) {
    out += "Content-Length: ";
    append_number(out, length);
    out += "\r\n";
  } else if (framing == Framing::chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

// A WebSocket over TLS ends with the TCP socket below the batching layer.
void beast_close_socket(CoalescingSocket& s) {
  boost::system::error_code ec;
  s.close(ec);
}
void teardown(beast::role_type role, CoalescingSocket& s, beast::error_code& ec) {
  beast::websocket::teardown(role, s.socket(), ec);
}
template <class Handler>
void async_teardown(beast::role_type role, CoalescingSocket& s, Handler&& handler) {
  beast::websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
}

class Server::Connection : public std::enable_shared_from_this<Server::Connection> {
 public:
  Connection(std::shared_ptr<Server> server, tcp::socket socket, Bytes already_read,
             std::shared_ptr<TlsServerContext> tls)
      : server_(std::move(server)),
        already_read_(std::move(already_read)),
        tls_context_(std::move(tls)),
        watchdog_(server_->clock_, [this] { abort(); }) {
    if (tls_context_)
      tls_.emplace(std::move(socket), tls_context_->native());
    else
      plain_.emplace(std::move(socket));
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    server_->connections_.insert(this);
    {
      boost::system::error_code ec;
      auto peer = lowest().remote_endpoint(ec);
      if (!ec) peer_address_ = peer.address().to_string();
      auto local = lowest().local_endpoint(ec);
      if (!ec) local_port_ = local.port();
    }
    struct Leave {
      Connection* c;
      ~Leave() {
        c->watchdog_.stop();
        c->server_->connections_.erase(c);
      }
    } leave{this};
    try {
      if (tls_) {
        watchdog_.arm(server_->options_.header_timeout);
        auto [ec, used] = co_await tls_->async_handshake(
            ssl::stream_base::server, asio::buffer(already_read_.data(), already_read_.size()),
            kTuple);
        already_read_ = Bytes();
        if (ec) {
          abort();
          co_return;
        }
        co_await serve(*tls_);
      } else {
        co_await serve(*plain_);
      }
    } catch (...) {
      // A failure of the connection itself (the peer went away): nothing to
      // answer any more.
    }
    abort();
  }

  void abort() {
    if (aborted_) return;
    aborted_ = true;
    unwatch();
    watchdog_.stop();
    boost::system::error_code ec;
    lowest().close(ec);
  }

  bool aborted() const { return aborted_; }
  // Bound to the connection's coroutine: emitted while a handler runs, it
  // cancels that handler.
  asio::cancellation_signal& cancellation() { return cancel_; }

  // Watches for the client going away while `req` is handled or answered.
  // The socket stays watched from its first request to the end of the
  // connection, so that a request costs no change of the watch.
  void watch(Request& req) {
    current_ = &req;
    if (hung_up_) {
      // The client went away between requests: this one is cancelled as if
      // the watch had just seen it.
      asio::post(lowest().get_executor(), [weak = weak_from_this()] {
        if (auto c = weak.lock()) c->client_gone();
      });
      return;
    }
    if (watch_id_ != 0) return;
    try {
      watch_id_ = server_->hangups().watch(lowest().native_handle(), [this] { hung_up(); });
    } catch (...) {
      watch_id_ = 0;  // no watch: a lost client is seen only by failing writes
    }
  }
  // The answer is done: a hang-up from now on concerns no request.
  void release() { current_ = nullptr; }
  void unwatch() {
    if (watch_id_ != 0) server_->hangups().unwatch(watch_id_);
    watch_id_ = 0;
    current_ = nullptr;
  }

  void hung_up() {
    watch_id_ = 0;
    if (current_)
      client_gone();
    else
      hung_up_ = true;
  }

  // The request's cancellation: what it registered runs first (stopping
  // its producers), then the answer's source stops, then the handler's
  // coroutine is cancelled.
  void client_gone() {
    watch_id_ = 0;
    Request* req = std::exchange(current_, nullptr);
    if (req) req->cancel();
    if (streaming_) streaming_->stop();
    if (handling_) cancel_.emit(asio::cancellation_type::terminal);
    abort();
  }
  tcp::socket& lowest() { return tls_ ? tls_->next_layer().socket() : *plain_; }
  Watchdog& watchdog() { return watchdog_; }
  // Bytes received below TLS and not read yet.
  size_t received() { return tls_ ? tls_->next_layer().inbox_size() : 0; }
  const ServerOptions& options() const { return server_->options_; }

 private:
  // A body of known length is read from the stream straight into the
  // caller's memory (what came in with the header first), never past its
  // end, so the parser does not copy it once more; a chunked one goes
  // through the parser.
  template <class Stream>
  class Body final : public BodyReader {
   public:
    Body(Connection& c, Stream& stream, beast::flat_buffer& buffer,
         http::request_parser<http::buffer_body>& parser, bool expects_continue)
        : c_(c),
          stream_(stream),
          buffer_(buffer),
          parser_(parser),
          expects_continue_(expects_continue) {
      if (parser_.content_length())
        remaining_ = *parser_.content_length();
      else if (!parser_.chunked())
        remaining_ = 0;
    }

    asio::awaitable<Bytes> read(size_t max) override {
      Bytes out(max, 0);
      size_t got = co_await read_into(std::span<char>(out.data(), out.size()));
      out.resize(got);
      co_return out;
    }

    asio::awaitable<size_t> read_into(std::span<char> out) override {
      if (done() || out.empty()) co_return 0;
      if (lost_) throw ConnectionLost("the connection is closed");
      if (expects_continue_ && !continued_) {
        continued_ = true;
        http::response<http::empty_body> cont{http::status::continue_, 11};
        c_.watchdog_.arm(c_.options().body_timeout);
        auto [ec, n] = co_await http::async_write(stream_, cont, kTuple);
        if (ec) fail("the client went away");
      }
      size_t got = remaining_ ? co_await read_known(out) : co_await read_parsed(out);
      read_ += got;
      co_return got;
    }

    bool done() const override { return remaining_ ? *remaining_ == 0 : parser_.is_done(); }
    bool lost() const { return lost_; }
    bool continue_pending() const { return expects_continue_ && !continued_; }
    uint64_t bytes_read() const { return read_; }

   private:
    // One read waits for the first bytes, then takes, up to the size of
    // `out`, what more has already arrived: one call per socket read would
    // cost a resumption and a timer per 64 KiB of a large upload.
    bool more_waiting() const {
      boost::system::error_code ec;
      return buffer_.size() > 0 || c_.received() > 0 || c_.lowest().available(ec) > 0;
    }

    asio::awaitable<size_t> read_known(std::span<char> out) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), *remaining_));
      size_t got = std::min(want, buffer_.size());
      if (got > 0) {
        std::memcpy(out.data(), buffer_.data().data(), got);
        buffer_.consume(got);
      }
      while (got < want && (got == 0 || more_waiting())) {
        c_.watchdog_.arm(c_.options().body_timeout);
        auto [ec, n] =
            co_await stream_.async_read_some(asio::buffer(out.data() + got, want - got), kTuple);
        c_.watchdog_.disarm();
        if (ec) fail(c_.aborted_ ? "the request body stalled" : "the request body is broken");
        got += n;
      }
      *remaining_ -= got;
      co_return got;
    }

    asio::awaitable<size_t> read_parsed(std::span<char> out) {
      const size_t max = out.size();
      parser_.get().body().data = out.data();
      parser_.get().body().size = max;
      while (parser_.get().body().size > 0 && !parser_.is_done() &&
             (parser_.get().body().size == max || more_waiting())) {
        c_.watchdog_.arm(c_.options().body_timeout);
        auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, kTuple);
        c_.watchdog_.disarm();
        if (ec == http::error::need_buffer) ec = {};
        if (ec) fail(c_.aborted_ ? "the request body stalled" : "the request body is broken");
      }
      co_return max - parser_.get().body().size;
    }

    [[noreturn]] void fail(const char* why) {
      lost_ = true;
      throw ConnectionLost(why);
    }

    Connection& c_;
    Stream& stream_;
    beast::flat_buffer& buffer_;
    http::request_parser<http::buffer_body>& parser_;
    bool expects_continue_;
    bool continued_ = false;
    bool lost_ = false;
    uint64_t read_ = 0;
    // The bytes still to come of a body of known length.
    std::optional<uint64_t> remaining_;
  };

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    const ServerOptions& opt = server_->options_;
    beast::flat_buffer buffer;
    buffer.reserve(kReadChunk);  // reads of that size, not of 512 bytes
    if (!already_read_.empty()) {
      auto dst = buffer.prepare(already_read_.size());
      std::memcpy(dst.data(), already_read_.data(), already_read_.size());
      buffer.commit(already_read_.size());
      already_read_ = Bytes();
    }
    for (;;) {
      if (buffer.size() == 0) {
        watchdog_.arm(opt.idle_timeout);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadChunk), kTuple);
        if (ec) co_return;
        buffer.commit(n);
      }
      watchdog_.arm(opt.header_timeout);
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(static_cast<uint32_t>(opt.max_header_bytes));
      parser.body_limit(boost::none);
      {
        // A header that has arrived whole is parsed where it lies; the
        // parser reads on only for the rest of one.
        boost::system::error_code ec;
        buffer.consume(parser.put(buffer.data(), ec));
        if (ec == http::error::need_more) {
          auto [rec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
          ec = rec;
        }
        if (ec) {
          watchdog_.disarm();
          if (aborted_ ||
              ec.category() != http::make_error_code(http::error::bad_target).category() ||
              ec == http::error::end_of_stream || ec == http::error::partial_message)
            co_return;
          co_await refuse(stream, ec == http::error::header_limit ? 431 : 400);
          co_return;
        }
      }
      watchdog_.disarm();

      auto& msg = parser.get();
      Request req;
      req.peer_address = peer_address_;
      req.local_port = local_port_;
      req.scheme = tls_ ? "https" : "http";
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg)
        req.headers.add(std::string(f.name_string()), std::string(f.value()));
      if (parser.content_length())
        req.content_length = *parser.content_length();
      else if (!parser.chunked())
        req.content_length = 0;
      bool expects_continue = false;
      if (auto e = req.headers.get("Expect")) expects_continue = iequals(*e, "100-continue");
      Body<Stream> body(*this, stream, buffer, parser, expects_continue);
      req.set_body(&body);

      watch(req);
      Response res;
      try {
        // The handler runs in this coroutine: the connection's cancellation
        // reaches it while it runs (see client_gone).
        handling_ = true;
        struct Clear {
          bool& handling;
          ~Clear() { handling = false; }
        } clear{handling_};
        res = co_await server_->handler_(req);
      } catch (...) {
        if (body.lost() || aborted_) co_return;
        if (opt.on_error) opt.on_error("request handler", std::current_exception());
        res = Response::empty(500);
      }
      if (body.lost() || aborted_) {
        if (res.source) res.source->stop();
        co_return;
      }

      if (res.websocket) {
        if (body.done() && websocket::is_upgrade(msg)) {
          unwatch();
          co_await run_websocket(stream, msg, res);
          log_access(req.method, req.target, 101);
          co_return;
        }
        res = Response::empty(400);
      }

      // Whether the connection can carry another request: the rest of the
      // body must be small enough to drop, and already on its way.
      bool keep = msg.keep_alive() && !server_->closed_;
      bool drain = false;
      if (!body.done()) {
        std::optional<uint64_t> rest;
        if (req.content_length) rest = *req.content_length - body.bytes_read();
        if (keep && rest && *rest <= opt.max_drain_bytes && !body.continue_pending())
          drain = true;
        else
          keep = false;
      }
      bool written = co_await write_response(stream, res, keep, req.method == "HEAD");
      release();
      log_access(req.method, req.target, res.status);
      if (!written) co_return;
      if (!keep) {
        co_await linger();
        co_return;
      }
      if (drain) {
        try {
          while (!body.done()) co_await body.read(kReadChunk);
        } catch (...) {
          co_return;
        }
      }
    }
  }

  // Completes the WebSocket handshake of `msg` and carries the session of
  // `res` until it ends: this coroutine reads, another one writes.
  template <class Stream>
  asio::awaitable<void> run_websocket(Stream& stream, http::request<http::buffer_body>& msg,
                                      Response& res) {
    std::shared_ptr<WebSocketSession> session = res.websocket;
    Headers headers = res.headers;
    for (const auto& [name, value] : server_->options_.response_headers)
      if (!headers.contains(name)) headers.add(name, value);
    websocket::stream<Stream&> ws(stream);
    ws.set_option(websocket::stream_base::decorator([headers](websocket::response_type& r) {
      r.erase(http::field::server);  // the library's own name unless one was given
      for (const auto& [name, value] : headers) r.insert(name, value);
    }));
    ws.read_message_max(0);  // the reader below keeps its own limit
    watchdog_.arm(server_->options_.header_timeout);
    auto [ec] = co_await ws.async_accept(msg, kTuple);
    watchdog_.disarm();
    if (ec) {
      session->ended(std::nullopt, "");
      co_return;
    }
    clock::OneShot<void> writer_done;
    asio::co_spawn(co_await asio::this_coro::executor, write_websocket(ws, session),
                   [&writer_done](std::exception_ptr) { writer_done.fire(); });
    auto self = shared_from_this();
    session->opened([weak = std::weak_ptr<Connection>(self)] {
      if (auto c = weak.lock()) c->abort();
    });
    // Messages are read in pieces so that one over the limit is refused
    // (1009) by the session's own close once its size is known.
    const size_t max_message = session->options().max_message;
    beast::flat_buffer buffer;
    bool too_big = false;
    std::optional<int> code;
    std::string reason;
    for (;;) {
      auto [rec, n] = co_await ws.async_read_some(buffer, kReadChunk, kTuple);
      if (rec) {
        if (rec == websocket::error::closed) {
          code = ws.reason().code;
          reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
        }
        break;
      }
      if (too_big) {
        buffer.consume(buffer.size());
        continue;
      }
      if (buffer.size() > max_message) {
        too_big = true;
        buffer.consume(buffer.size());
        session->close(websocket::close_code::too_big, "the message is too long");
        continue;
      }
      if (ws.is_message_done()) {
        session->received(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
      }
    }
    session->ended(code, std::move(reason));
    abort();  // a write still waiting on the client fails
    co_await writer_done.when_fired();
  }

  template <class WebSocket>
  static asio::awaitable<void> write_websocket(WebSocket& ws,
                                               std::shared_ptr<WebSocketSession> session) {
    for (;;) {
      WebSocketSession::Outgoing out = co_await session->next_outgoing();
      if (out.kind == WebSocketSession::Outgoing::end) co_return;
      if (out.kind == WebSocketSession::Outgoing::close) {
        websocket::close_reason why;
        why.code = static_cast<uint16_t>(out.code);
        size_t n = std::min(out.data.size(), why.reason.max_size());
        why.reason.assign(out.data.data(), n);
        co_await ws.async_close(why, kTuple);
        co_return;
      }
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(out.data), kTuple);
      session->written(out.data.size());
      if (ec) co_return;
    }
  }

  // Answers a request that could not be read, and ends the connection.
  template <class Stream>
  asio::awaitable<void> refuse(Stream& stream, int status) {
    Response res = Response::with_body(status, "text/plain; charset=utf-8",
                                       Bytes(std::string(reason_phrase(status))));
    bool written = co_await write_response(stream, res, false, false);
    log_access("", "", status);
    if (written) co_await linger();
  }

  void log_access(std::string_view method, std::string_view target, int status) {
    const ServerOptions& opt = server_->options_;
    if (!opt.on_access) return;
    AccessRecord r{peer_address_, method, target, status, std::nullopt};
    if (body_sent_ > 0) r.body_bytes = body_sent_;
    try {
      opt.on_access(r);
    } catch (...) {
      if (opt.on_error) opt.on_error("access log", std::current_exception());
    }
  }

  // Writes the answer; false when the connection must end. A source not
  // pulled to its end is stopped.
  template <class Stream>
  asio::awaitable<bool> write_response(Stream& stream, Response& res, bool keep, bool head) {
    streaming_ = res.source.get();
    struct Stop {
      Connection& c;
      std::shared_ptr<BodySource> source;
      bool complete = false;
      ~Stop() {
        c.streaming_ = nullptr;
        if (source && !complete) source->stop();
      }
    } stop{*this, res.source};
    begin_batch(stream);
    const Headers& defaults = server_->options_.response_headers;
    bool ok = has_framing_fields(res.headers) || has_framing_fields(defaults)
                  ? co_await write_message(stream, res, keep, head)
                  : co_await write_framed(stream, res, keep, head);
    ok = co_await end_batch(stream) && ok;
    stop.complete = ok && !head;
    co_return ok;
  }

  // Under TLS each write of the answer gathers its records into one send
  // (the plain socket sends what it is given as it is).
  static void begin_batch(tcp::socket&) {}
  static void begin_batch(ssl::stream<CoalescingSocket>& s) { s.next_layer().begin_batch(); }
  static asio::awaitable<bool> send_batch(tcp::socket&) { co_return true; }
  static asio::awaitable<bool> send_batch(ssl::stream<CoalescingSocket>& s) {
    co_return !co_await s.next_layer().send_pending();
  }
  static asio::awaitable<bool> end_batch(tcp::socket&) { co_return true; }
  static asio::awaitable<bool> end_batch(ssl::stream<CoalescingSocket>& s) {
    co_return !co_await s.next_layer().flush();
  }

  // The source's next piece while one is due. When the source fails the
  // answer cannot be finished: `broken` is set, and it is broken off with
  // no further byte, so that the client sees it cut.
  asio::awaitable<std::optional<Bytes>> next_piece(BodySource& source,
                                                   std::optional<uint64_t> length, uint64_t sent,
                                                   bool& broken) {
    if (length && sent >= *length) co_return std::nullopt;
    try {
      co_return co_await source.next();
    } catch (...) {
      const ServerOptions& opt = server_->options_;
      if (!aborted_ && opt.on_error) opt.on_error("response body", std::current_exception());
      broken = true;
    }
    co_return std::nullopt;
  }

  // write_message's answer for the common case, with the header written
  // here and every write a plain gather of buffers: no serializer state,
  // and the header goes out with the body or its first piece.
  template <class Stream>
  asio::awaitable<bool> write_framed(Stream& stream, Response& res, bool keep, bool head) {
    const ServerOptions& opt = server_->options_;
    body_sent_ = 0;
    const bool bodyless = is_bodyless_status(res.status);
    Framing framing = Framing::as_given;
    // The body bytes to send; none for a chunked one.
    std::optional<uint64_t> length;
    if (bodyless) {
      length = 0;
    } else if (res.source) {
      length = res.content_length;
      framing = length ? Framing::length : Framing::chunked;
    } else if (head && res.body.empty() && res.headers.contains("Content-Length")) {
      length = 0;  // a HEAD answer that states the length GET would send
    } else {
      length = res.body.size();
      framing = Framing::length;
    }
    std::string head_text = response_head(res.status, res.headers, opt.response_headers, keep,
                                          framing, length.value_or(0));
    bool head_sent = false;

    // Writes the header (when still due) and `body`, in slices.
    auto send = [&](std::string_view before, std::string_view body,
                    std::string_view after) -> asio::awaitable<bool> {
      do {
        std::array<asio::const_buffer, 4> buffers;
        size_t n = 0;
        if (!head_sent) buffers[n++] = asio::buffer(head_text);
        if (!before.empty()) buffers[n++] = asio::buffer(before.data(), before.size());
        const size_t slice = std::min(body.size(), kWriteSlice);
        if (slice > 0) buffers[n++] = asio::buffer(body.data(), slice);
        body.remove_prefix(slice);
        if (body.empty() && !after.empty()) buffers[n++] = asio::buffer(after.data(), after.size());
        before = {};
        watchdog_.arm(opt.body_timeout);
        auto [ec, written] = co_await asio::async_write(
            stream, std::span<const asio::const_buffer>(buffers.data(), n), kTuple);
        const bool ok = !ec && co_await send_batch(stream);
        watchdog_.disarm();
        if (!ok) co_return false;
        head_sent = true;
        body_sent_ += slice;
      } while (!body.empty());
      co_return true;
    };

    if (bodyless || head || (!res.source && res.body.empty())) co_return co_await send({}, {}, {});
    if (!res.source) co_return co_await send({}, res.body.as_chars(), {});
    uint64_t sent = 0;
    for (;;) {
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        // Once the header is out, the rest of a file goes from the file.
        auto* file = dynamic_cast<FileBody*>(res.source.get());
        std::optional<FileBody::Range> range;
        if (file && head_sent && length && sent < *length) range = file->file_range();
        if (range && range->size > 0) {
          const uint64_t want = std::min(range->size, *length - sent);
          const uint64_t done = co_await send_file(stream, *range, want);
          file->skip(done);
          sent += done;
          if (done < want) co_return false;  // the file shrank, or the client is gone
          continue;
        }
      }
      bool broken = false;
      std::optional<Bytes> piece = co_await next_piece(*res.source, length, sent, broken);
      if (aborted_) co_return false;
      if (broken || (!piece && length && sent < *length)) {  // failed or ended early
        if (!head_sent) co_await send({}, {}, {});
        co_return false;
      }
      if (!piece) {
        if (framing == Framing::chunked) co_return co_await send("0\r\n\r\n", {}, {});
        if (head_sent) co_return true;
        co_return co_await send({}, {}, {});
      }
      size_t n = piece->size();
      if (length) n = static_cast<size_t>(std::min<uint64_t>(n, *length - sent));
      if (n == 0) continue;
      const std::string_view data = piece->as_chars().substr(0, n);
      if (framing == Framing::chunked) {
        std::string size_line;
        append_number(size_line, n, 16);
        size_line += "\r\n";
        if (!co_await send(size_line, data, "\r\n")) co_return false;
      } else if (!co_await send({}, data, {})) {
        co_return false;
      }
      sent += n;
    }
  }

  // Sends `want` bytes of a file straight to the socket, a slice a turn;
  // the bytes sent, fewer when the connection failed or the file ended.
  asio::awaitable<uint64_t> send_file(tcp::socket& socket, FileBody::Range range, uint64_t want) {
    boost::system::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) co_return 0;
    off_t offset = static_cast<off_t>(range.offset);
    uint64_t done = 0;
    while (done < want && !aborted_) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(want - done, kWriteSlice));
      const ssize_t r = ::sendfile(socket.native_handle(), range.fd, &offset, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watchdog_.arm(server_->options_.body_timeout);
        auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
        watchdog_.disarm();
        if (wec) break;
        continue;
      }
      if (r <= 0) break;
      done += static_cast<uint64_t>(r);
      body_sent_ += static_cast<uint64_t>(r);
      // Other connections get their turn between slices.
      co_await asio::post(socket.get_executor(), asio::use_awaitable);
    }
    co_return done;
  }

  template <class Stream>
  asio::awaitable<bool> write_message(Stream& stream, Response& res, bool keep, bool head) {
    const ServerOptions& opt = server_->options_;
    body_sent_ = 0;
    http::response<http::buffer_body> msg{static_cast<http::status>(res.status), 11};
    for (const auto& [name, value] : res.headers) msg.insert(name, value);
    for (const auto& [name, value] : opt.response_headers)
      if (!res.headers.contains(name)) msg.insert(name, value);
    msg.keep_alive(keep);
    bool bodyless = is_bodyless_status(res.status);
    std::optional<uint64_t> length;
    if (bodyless) {
      length = 0;
    } else if (res.source) {
      length = res.content_length;
      if (length)
        msg.content_length(*length);
      else
        msg.chunked(true);
    } else if (head && res.body.empty() && res.headers.contains("Content-Length")) {
      length = 0;  // a HEAD answer that states the length GET would send
    } else {
      length = res.body.size();
      msg.content_length(res.body.size());
    }
    msg.body().data = nullptr;
    msg.body().size = 0;
    msg.body().more = !bodyless && (res.source || !res.body.empty());
    http::response_serializer<http::buffer_body> sr{msg};

    auto write = [&]() -> asio::awaitable<bool> {
      watchdog_.arm(opt.body_timeout);
      auto [ec, n] = co_await http::async_write(stream, sr, kTuple);
      const bool sent = (!ec || ec == http::error::need_buffer) && co_await send_batch(stream);
      watchdog_.disarm();
      co_return sent;
    };
    auto write_header = [&]() -> asio::awaitable<bool> {
      watchdog_.arm(opt.body_timeout);
      auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
      watchdog_.disarm();
      co_return !ec;
    };
    // The header goes out in one write with the body, or with its first
    // piece: a small answer costs one write, not two. Under TLS the batch
    // the caller opened is sent after each write of a piece and at the end.
    if (bodyless || head || (!res.source && res.body.empty())) co_return co_await write_header();
    if (!res.source) {
      msg.body().data = res.body.data();
      msg.body().size = res.body.size();
      msg.body().more = false;
      bool ok = co_await write();
      if (ok) body_sent_ = res.body.size();
      co_return ok;
    }
    uint64_t sent = 0;
    for (;;) {
      bool broken = false;
      std::optional<Bytes> piece = co_await next_piece(*res.source, length, sent, broken);
      if (aborted_) co_return false;
      if (broken || (!piece && length && sent < *length)) {  // failed or ended early
        if (!sr.is_header_done()) co_await write_header();
        co_return false;
      }
      if (!piece) {
        msg.body().data = nullptr;
        msg.body().size = 0;
        msg.body().more = false;
        co_return co_await write();
      }
      size_t n = piece->size();
      if (length) n = static_cast<size_t>(std::min<uint64_t>(n, *length - sent));
      if (n == 0) continue;
      msg.body().data = piece->data();
      msg.body().size = n;
      msg.body().more = true;
      if (!co_await write()) co_return false;
      sent += n;
      body_sent_ = sent;
    }
  }

  // Closes the sending side, then drops what the client still sends for a
  // short while.
  asio::awaitable<void> linger() {
    boost::system::error_code ec;
    tcp::socket& s = lowest();
    s.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    Bytes sink(kReadChunk, 0);
    size_t total = 0;
    watchdog_.arm(kLingerSeconds);
    while (total < kLingerBytes) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(sink.data(), sink.size()), kTuple);
      if (rec) break;
      total += n;
      watchdog_.touch();
    }
    watchdog_.disarm();
  }

  std::shared_ptr<Server> server_;
  Bytes already_read_;
  std::shared_ptr<TlsServerContext> tls_context_;
  std::optional<tcp::socket> plain_;
  // Under TLS, records are read from one large receive and answers leave
  // in large sends rather than one per record.
  std::optional<ssl::stream<CoalescingSocket>> tls_;
  Watchdog watchdog_;
  asio::cancellation_signal cancel_;
  bool aborted_ = false;
  std::string peer_address_;
  uint16_t local_port_ = 0;
  uint64_t body_sent_ = 0;
  // While a request runs: its hang-up watch, the request, the cancellation
  // of its handler and the source its answer is pulled from.
  uint64_t watch_id_ = 0;
  bool hung_up_ = false;
  Request* current_ = nullptr;
  bool handling_ = false;
  BodySource* streaming_ = nullptr;
};

std::shared_ptr<Server> Server::create(Handler handler, clock::Clock& clock,
                                       ServerOptions options) {
  return std::shared_ptr<Server>(new Server(std::move(handler), clock, std::move(options)));
}

Server::Server(Handler handler, clock::Clock& clock, ServerOptions options)
    : handler_(std::move(handler)), clock_(clock), options_(std::move(options)) {}

Server::~Server() = default;

void Server::serve(tcp::socket socket, Bytes already_read) {
  start(std::make_shared<Connection>(shared_from_this(), std::move(socket), std::move(already_read),
                                     nullptr));
}

void Server::serve_tls(tcp::socket socket, Bytes already_read,
                       std::shared_ptr<TlsServerContext> tls) {
  start(std::make_shared<Connection>(shared_from_this(), std::move(socket), std::move(already_read),
                                     std::move(tls)));
}

void Server::start(std::shared_ptr<Connection> c) {
  if (closed_) {
    c->abort();
    return;
  }
  // Answers go out as a header write then a body write: without this the
  // body waits for the peer's delayed acknowledgement of the header.
  boost::system::error_code ec;
  c->lowest().set_option(tcp::no_delay(true), ec);
  // The completion holds the connection until it ends: when this is called
  // outside the loop's handlers, the coroutine starts only after it returns.
  auto ex = c->lowest().get_executor();
  asio::cancellation_slot slot = c->cancellation().slot();
  asio::co_spawn(ex, c->run(), asio::bind_cancellation_slot(slot, [c](std::exception_ptr) {}));
}

HangupWatch& Server::hangups() {
  if (!hangups_) hangups_ = HangupWatch::create(clock_.get_executor());
  return *hangups_;
}

void Server::close() {
  closed_ = true;
  auto open = connections_;
  for (Connection* c : open) c->abort();
}

}  // namespace platform::web
