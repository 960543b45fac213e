/*
 * Opens TCP and unix-socket connections and exchanges lines over them under time limits. A
 * Deadline has the clock close the socket when time is up; the pending operation then fails, and
 * the handler asks the deadline whether it expired to tell a timeout from another error. A stream
 * that timed out is therefore closed for good. Bytes read beyond a line's end wait in buffer_ for
 * the next read, so whoever takes the socket with release() must also collect them with
 * take_buffered().
 */
#include "platform/tor/stream.h"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

namespace platform::tor {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Empty parts are kept: "a:" gives "a" and "", and empty text gives one empty part.
std::vector<std::string> split_colons(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t c = s.find(':', start);
    parts.emplace_back(s.substr(start, c == std::string_view::npos ? s.size() - start : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return parts;
}

std::optional<uint16_t> parse_port(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits, so "80x" fails because parsing stops before its end. Empty
  // text, 0, 65536 and numbers too large for `v` are refused as well.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v == 0 || v > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Raised inside an exchange whose deadline closed the socket.
[[noreturn]] void throw_timeout(const std::string& peer, double timeout) {
  throw DaemonTimeoutError(fmt::format("no answer from {} within {} seconds", peer, timeout));
}

}  // namespace

Endpoint parse_client_endpoint(std::string_view description) {
  Endpoint ep;
  ep.text = std::string(description);
  auto bad = [&] {
    return ValueError(
        fmt::format("unknown endpoint '{}' (expected unix:PATH or tcp:HOST:PORT)", description));
  };
  if (description.starts_with("unix:")) {
    ep.kind = Endpoint::Kind::unix_socket;
    ep.path = std::string(description.substr(5));
    // "unix:/x" and "unix:path=/x" both give the path "/x".
    if (ep.path.starts_with("path=")) ep.path = ep.path.substr(5);
    if (ep.path.empty()) throw bad();
    return ep;
  }
  if (!description.starts_with("tcp:")) throw bad();
  std::vector<std::string> parts = split_colons(description.substr(4));
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  // An "=" in either part selects the named form, so "tcp:h:80" and "tcp:port=80:host=h" mean the
  // same. An IPv6 address splits into more parts without names and is refused.
  if (parts.size() == 2 && parts[0].find('=') == std::string::npos &&
      parts[1].find('=') == std::string::npos) {
    host = parts[0];
    port = parse_port(parts[1]);
  } else {
    for (const std::string& p : parts) {
      if (p.starts_with("host=")) {
        host = p.substr(5);
      } else if (p.starts_with("port=")) {
        port = parse_port(std::string_view(p).substr(5));
      } else {
        throw bad();
      }
    }
  }
  if (!host || host->empty() || !port) throw bad();
  ep.host = *host;
  ep.port = *port;
  return ep;
}

Deadline::Deadline(clock::Clock& clock, double seconds, std::function<void()> on_expiry)
    : expired_(std::make_shared<bool>(false)) {
  // An infinite limit schedules nothing, so the flag stays false.
  if (std::isinf(seconds)) return;
  // The callback shares the flag instead of pointing at the Deadline. The flag is set before fn
  // closes the socket, so the operation that fails because of it already finds it true.
  call_ = clock.call_later(seconds, [flag = expired_, fn = std::move(on_expiry)] {
    *flag = true;
    fn();
  });
}

Deadline::~Deadline() { cancel(); }

void Deadline::cancel() { call_.cancel(); }

asio::awaitable<tcp::socket> connect_tcp(clock::Clock& clock, std::string host, uint16_t port,
                                         double timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::string peer = fmt::format("{}:{}", host, port);
  tcp::resolver resolver(ex);
  auto socket = std::make_shared<tcp::socket>(ex);
  // Cancelling the resolver ends a name lookup and closing the socket ends a connection attempt,
  // so one limit covers both. The resolver is held by reference, which works because the deadline
  // is declared after it and so is destroyed first.
  Deadline deadline(clock, timeout, [&resolver, socket] {
    resolver.cancel();
    boost::system::error_code ec;
    socket->close(ec);
  });
  try {
    auto endpoints =
        co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    // Tries the resolved addresses in turn until one accepts.
    co_await asio::async_connect(*socket, endpoints, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (deadline.expired()) throw_timeout(peer, timeout);
    throw OSError(e.code().value(), e.code().message(), peer);
  }
  // The deadline may fire after the connection succeeded but before this coroutine resumes. The
  // socket is closed by then and must not be handed out.
  if (deadline.expired()) throw_timeout(peer, timeout);
  co_return std::move(*socket);
}

// Socket and buffer live on the heap, so their addresses stay the same when the LineStream is
// moved. The buffer's maximum size is what limits the length of a line.
LineStream::LineStream(clock::Clock& clock, Socket socket, double timeout, std::string peer)
    : clock_(&clock),
      socket_(std::make_unique<Socket>(std::move(socket))),
      buffer_(std::make_unique<asio::streambuf>(kMaxLine)),
      timeout_(timeout),
      peer_(std::move(peer)) {}

LineStream::LineStream(LineStream&&) noexcept = default;
LineStream& LineStream::operator=(LineStream&&) noexcept = default;
LineStream::~LineStream() = default;

asio::awaitable<LineStream> LineStream::connect(clock::Clock& clock, Endpoint endpoint,
                                                double timeout) {
  auto ex = co_await asio::this_coro::executor;
  if (endpoint.kind == Endpoint::Kind::tcp) {
    tcp::socket s = co_await connect_tcp(clock, endpoint.host, endpoint.port, timeout);
    // The protocol must be read while `s` still owns the descriptor. release() then hands the
    // descriptor over, so TCP and unix connections end up in the same socket type.
    tcp::endpoint remote = s.remote_endpoint();
    Socket generic(ex, asio::generic::stream_protocol(remote.protocol()), s.release());
    co_return LineStream(clock, std::move(generic), timeout, endpoint.text);
  }
  auto socket = std::make_shared<Socket>(ex);
  Deadline deadline(clock, timeout, [socket] {
    boost::system::error_code ec;
    socket->close(ec);
  });
  try {
    // Stands inside the try because a path too long for a socket address throws here, and is then
    // reported as an OSError.
    asio::local::stream_protocol::endpoint local(endpoint.path);
    socket->open(asio::generic::stream_protocol(AF_UNIX, 0));
    co_await socket->async_connect(asio::generic::stream_protocol::endpoint(local),
                                   asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (deadline.expired()) throw_timeout(endpoint.text, timeout);
    throw OSError(e.code().value(), e.code().message(), endpoint.path);
  }
  co_return LineStream(clock, std::move(*socket), timeout, endpoint.text);
}

asio::awaitable<void> LineStream::write(std::string data) {
  if (!is_open()) throw ProtocolError(fmt::format("connection to {} is closed", peer_));
  // A plain pointer is enough, since the deadline is cancelled when this call ends. The LineStream
  // must outlive the call.
  Socket* s = socket_.get();
  Deadline deadline(*clock_, timeout_, [s] {
    boost::system::error_code ec;
    s->close(ec);
  });
  try {
    co_await asio::async_write(*s, asio::buffer(data), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (deadline.expired()) throw_timeout(peer_, timeout_);
    throw OSError(e.code().value(), e.code().message(), peer_);
  }
}

asio::awaitable<std::string> LineStream::read_line() {
  if (!is_open()) throw ProtocolError(fmt::format("connection to {} is closed", peer_));
  Socket* s = socket_.get();
  Deadline deadline(*clock_, timeout_, [s] {
    boost::system::error_code ec;
    s->close(ec);
  });
  size_t n = 0;
  try {
    // n counts up to and including the newline, though more may have been read. With "ab\r\ncd"
    // buffered, n is 4, the result is "ab" and "cd" stays for the next call.
    n = co_await asio::async_read_until(*s, *buffer_, '\n', asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (deadline.expired()) throw_timeout(peer_, timeout_);
    // The buffer filled up without a newline in it.
    if (e.code() == asio::error::not_found)
      throw ProtocolError(fmt::format("a line from {} is longer than {} bytes", peer_, kMaxLine));
    // Text before the end of the stream that lacks a newline is not returned.
    if (e.code() == asio::error::eof)
      throw ProtocolError(fmt::format("{} closed the connection", peer_));
    throw OSError(e.code().value(), e.code().message(), peer_);
  }
  std::string line(asio::buffers_begin(buffer_->data()), asio::buffers_begin(buffer_->data()) + n);
  buffer_->consume(n);
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return line;
}

// Reads one byte at a time, so nothing after the newline leaves the socket and another reader can
// take it over. Bytes already buffered must come first, and then read_line does the work; it may
// read ahead, which take_buffered() covers.
asio::awaitable<std::string> LineStream::read_last_line() {
  if (buffer_->size() > 0) co_return co_await read_line();
  if (!is_open()) throw ProtocolError(fmt::format("connection to {} is closed", peer_));
  Socket* s = socket_.get();
  // One limit for the whole line, not for each byte.
  Deadline deadline(*clock_, timeout_, [s] {
    boost::system::error_code ec;
    s->close(ec);
  });
  std::string line;
  char c = 0;
  while (true) {
    try {
      co_await asio::async_read(*s, asio::buffer(&c, 1), asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      if (deadline.expired()) throw_timeout(peer_, timeout_);
      if (e.code() == asio::error::eof)
        throw ProtocolError(fmt::format("{} closed the connection", peer_));
      throw OSError(e.code().value(), e.code().message(), peer_);
    }
    if (c == '\n') break;
    if (line.size() >= kMaxLine)
      throw ProtocolError(fmt::format("a line from {} is longer than {} bytes", peer_, kMaxLine));
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return line;
}

// May be called repeatedly, and also after release(), when no socket is left.
void LineStream::close() {
  if (socket_) {
    boost::system::error_code ec;
    socket_->close(ec);
  }
}

bool LineStream::is_open() const { return socket_ && socket_->is_open(); }

// Empties the buffer, so the same bytes are not handed out twice.
std::string LineStream::take_buffered() {
  std::string rest(asio::buffers_begin(buffer_->data()), asio::buffers_end(buffer_->data()));
  buffer_->consume(buffer_->size());
  return rest;
}

// Needs a socket still in place. Afterwards is_open() is false, so later reads and writes throw
// ProtocolError.
LineStream::Socket LineStream::release() {
  Socket s = std::move(*socket_);
  socket_.reset();
  return s;
}

tcp::socket to_tcp_socket(LineStream::Socket socket) {
  auto ex = socket.get_executor();
  // Read before release(), while the socket still has its descriptor. Every family but AF_INET6 is
  // treated as IPv4, so the caller must pass a TCP socket.
  int family = socket.local_endpoint().protocol().family();
  tcp::socket out(ex);
  out.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), socket.release());
  return out;
}

}  // namespace platform::tor
