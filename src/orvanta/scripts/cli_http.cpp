/*
 * Sends one HTTP or HTTPS request over a connection of its own and returns the answer with its
 * body still unread. do_http() resolves, connects, sets up TLS if asked, sends header and body,
 * and reads the answer's header; the connection then moves into the HttpResponse, whose read calls
 * draw the body from it. Failures up to the sending of the request header come back as a response
 * with status -1 and no connection, while later ones throw HttpBodyError. Formatting an error
 * response uses up its body, so the body cannot be read again afterwards.
 */
#include "orvanta/scripts/cli_http.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>

#include "orvanta/util/encodingutil.h"
#include "orvanta/version.h"
#include "platform/web/url.h"

namespace orvanta::scripts {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

void QuarnError::display(std::ostream& out) const { out << message() << "\n"; }

namespace {

// Shared by the read buffer's limit, the pieces of an upload and the size from which a read
// bypasses the buffer; HttpResponse::read() asks for this much at a time so that its large reads
// qualify for the bypass.
constexpr size_t kBlock = 65536;

// A TCP socket whose blocking operations give up after a time-out: the
// socket is non-blocking and every operation waits with poll(). Beast's and
// the TLS layer's synchronous calls run on it unchanged.
class TimedSocket {
 public:
  using lowest_layer_type = tcp::socket;
  using executor_type = tcp::socket::executor_type;

  TimedSocket(asio::io_context& io, std::optional<double> timeout) : sock_(io) {
    // Rounding up keeps a tiny time-out from becoming 0, which would not wait at all: 0.0001
    // seconds gives 1 ms. Without a time-out the value stays -1, with which poll() waits without
    // limit.
    if (timeout) timeout_ms_ = static_cast<int>(std::ceil(*timeout * 1000));
  }

  lowest_layer_type& lowest_layer() { return sock_; }
  executor_type get_executor() { return sock_.get_executor(); }

  void connect(const tcp::endpoint& ep, error_code& ec) {
    ec = {};
    // do_http() calls this once per endpoint. A failed attempt leaves the socket open, and the
    // next address may be of another family, so each attempt starts with a new socket; an error
    // from closing is overwritten by open().
    if (sock_.is_open()) sock_.close(ec);
    sock_.open(ep.protocol(), ec);
    if (ec) return;
    // This has to come before ::connect(), which would otherwise block for as long as the system
    // likes instead of returning EINPROGRESS.
    sock_.non_blocking(true, ec);
    if (ec) return;
    // The headers and the body go out in separate writes: without this the
    // body of a small upload waits for the headers' delayed acknowledgement.
    sock_.set_option(tcp::no_delay(true), ec);
    if (ec) return;
    if (::connect(sock_.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) return;
    if (errno != EINPROGRESS) {
      ec = error_code(errno, boost::system::system_category());
      return;
    }
    if (!wait(POLLOUT, ec)) return;
    // The socket turns writable when the attempt ends, whether it succeeded or not. SO_ERROR tells
    // which: a refused connection, for instance, shows up here and not in poll().
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(sock_.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) ec = error_code(err, boost::system::system_category());
  }

  template <class Buffers>
  size_t read_some(const Buffers& b, error_code& ec) {
    // The read is tried first and poll() is called just when nothing is there. It is a loop
    // because a socket reported as ready may still have nothing to give. The time-out thus limits
    // each silent stretch, not the whole transfer.
    while (true) {
      size_t n = sock_.read_some(b, ec);
      if (ec != asio::error::would_block) return n;
      if (!wait(POLLIN, ec)) return 0;
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, error_code& ec) {
    // May write less than it was given; asio::write() calls it again for the rest.
    while (true) {
      size_t n = sock_.write_some(b, ec);
      if (ec != asio::error::would_block) return n;
      if (!wait(POLLOUT, ec)) return 0;
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    error_code ec;
    size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // True also when poll() reports an error or a hang-up: the caller then repeats its operation,
  // which yields the actual error. A wait broken by a signal starts again with the full time-out.
  bool wait(short events, error_code& ec) {
    pollfd p{sock_.native_handle(), events, 0};
    while (true) {
      int r = ::poll(&p, 1, timeout_ms_);
      if (r > 0) return true;
      if (r == 0) {
        ec = asio::error::timed_out;
        return false;
      }
      if (errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  tcp::socket sock_;
  int timeout_ms_ = -1;
};

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The end of a connection has a different code in each layer: plain TCP, TLS closed without its
// closing message, and the HTTP parser.
bool is_eof(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == http::error::end_of_stream;
}

}  // namespace

// The order of the members matters: the socket uses io, and the TLS stream holds a reference to
// the socket, so they must be destroyed in reverse. For the same reason an Impl must not move in
// memory; HttpResponse keeps it behind a pointer, and moving a response moves just that pointer.
struct HttpResponse::Impl {
  Impl(std::optional<double> timeout) : sock(io, timeout) {}

  // Both calls must return the same type, so callers pass a generic lambda that works on either
  // stream.
  template <class F>
  auto with_stream(F&& f) {
    if (tls) return f(*tls);
    return f(sock);
  }

  asio::io_context io;
  TimedSocket sock;
  std::optional<ssl::context> tls_context;
  std::optional<ssl::stream<TimedSocket&>> tls;
  // The argument is a maximum, not a starting size. read_into() reads ahead at most kBlock bytes,
  // and then only into an empty buffer, so its prepare() stays within the limit.
  boost::beast::flat_buffer buffer{kBlock};
  http::response_parser<http::buffer_body> parser;
  bool finished = false;
  // A body of known length read straight from the stream into the caller's
  // buffer, bypassing the parser's copy: the bytes still to come.
  std::optional<uint64_t> direct_left;
};

// Makes a response without a connection, as for a failed connect; reading its body gives nothing.
HttpResponse::HttpResponse(int status, std::string reason)
    : status_(status), reason_(std::move(reason)) {}
HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  auto& msg = impl_->parser.get();
  status_ = static_cast<int>(msg.result_int());
  reason_ = std::string(msg.reason());
  for (const auto& f : msg) headers_.emplace_back(std::string(f.name_string()), f.value());
}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

// Names are compared without regard to case, and of a repeated header the first value is returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (boost::beast::iequals(k, name)) return v;
  return std::nullopt;
}

namespace {

[[noreturn]] void throw_read_error(const error_code& ec) {
  if (ec == http::error::partial_message || is_eof(ec))
    throw HttpBodyError("The node's answer ended before the end of its body");
  throw HttpBodyError("Error reading the node's answer: " + ec.message());
}

}  // namespace

// Without a maximum this reads to the end of the body. Fewer bytes than asked for mean the body
// has ended, since the loop goes on after short reads. If a read throws, the bytes gathered so far
// are lost with it.
Bytes HttpResponse::read(std::optional<size_t> max) {
  Bytes out;
  size_t want = max.value_or(SIZE_MAX);
  char chunk[kBlock];
  while (out.size() < want) {
    size_t n = read_into(chunk, std::min(sizeof chunk, want - out.size()));
    if (n == 0) break;
    out.append(chunk, n);
  }
  return out;
}

// May return less than `size` at any time; 0 means the end of the body, or a `size` of 0. There
// are two ways through: a body of known length is counted down in direct_left, and other bodies go
// through the parser.
size_t HttpResponse::read_into(char* data, size_t size) {
  if (!impl_ || impl_->finished || size == 0) return 0;
  Impl& im = *impl_;
  auto& parser = im.parser;
  size_t got = 0;
  if (im.direct_left) {
    uint64_t& left = *im.direct_left;
    // The bytes still to come cap the read, so nothing past the declared end reaches the caller:
    // with 1000 left and a 65536-byte buffer, room is 1000.
    size_t room = static_cast<size_t>(std::min<uint64_t>(size, left));
    if (im.buffer.size() > 0) {
      // What came with the header is handed out first.
      got = std::min(room, im.buffer.size());
      std::memcpy(data, im.buffer.data().data(), got);
      im.buffer.consume(got);
    } else if (room >= kBlock) {
      error_code ec;
      got = im.with_stream([&](auto& s) { return s.read_some(asio::buffer(data, room), ec); });
      // Bytes are still owed here, so even an orderly close by the node is an error.
      if (ec && got == 0) throw_read_error(ec);
    } else if (room > 0) {
      // Small reads are served from a block read ahead (never past the
      // body's end), so a body read in small pieces costs few system calls.
      size_t ahead = static_cast<size_t>(std::min<uint64_t>(kBlock, left));
      // With 100000 bytes to come and a caller asking for 100 at a time, one read takes up to
      // 65536 bytes, and the next calls are served from the buffer by the first branch until it is
      // empty.
      error_code ec;
      size_t n = im.with_stream([&](auto& s) { return s.read_some(im.buffer.prepare(ahead), ec); });
      if (ec && n == 0) throw_read_error(ec);
      im.buffer.commit(n);
      got = std::min(room, im.buffer.size());
      std::memcpy(data, im.buffer.data().data(), got);
      im.buffer.consume(got);
    }
    left -= got;
    if (left > 0) return got;
  } else {
    // The parser takes one element at a time (a chunk's header, its bytes)
    // and the loop ends with the first body bytes: reading the socket for
    // more could wait for the node while those bytes are in hand.
    parser.eager(false);
    while (got == 0 && !parser.is_done()) {
      // The parser advances both fields as it writes, so they are set again for each pass.
      // Afterwards size holds the room left over: 65536 offered and 65526 left means 10 bytes
      // arrived. A full buffer is reported as need_buffer, which is no failure here.
      parser.get().body().data = data;
      parser.get().body().size = size;
      error_code ec;
      im.with_stream([&](auto& s) { http::read_some(s, im.buffer, parser, ec); });
      got = size - parser.get().body().size;
      if (!ec || ec == http::error::need_buffer) continue;
      // A body that the end of the connection delimits may also end with a
      // TLS peer closing without a close-notify.
      if (ec == ssl::error::stream_truncated && !parser.content_length() && !parser.chunked()) {
        // Tells the parser that its input has ended; if it accepts that, the body counts as done
        // and the loop stops.
        parser.put_eof(ec);
        if (!ec) continue;
      }
      throw_read_error(ec);
    }
    if (!parser.is_done()) return got;
  }
  // Set before the check for extra bytes, so a call made after that check has thrown returns 0 and
  // does not touch the connection again.
  im.finished = true;
  if (im.direct_left || parser.content_length() || parser.chunked()) {
    // Bytes past the declared end mean the answer was not what it said.
    bool extra = im.buffer.size() > 0;
    if (!extra) {
      // Waits for one byte more. Any error, be it the expected close or a time-out, counts as no
      // extra data. The request asked for "Connection: close", so a node that complies ends this
      // wait promptly.
      char probe[1];
      error_code ec;
      size_t n = im.with_stream(
          [&](auto& s) { return s.read_some(asio::buffer(probe, sizeof probe), ec); });
      extra = n > 0;
    }
    if (extra) throw HttpBodyError("The node's answer ran past the end of its body");
  }
  return got;
}

// Gives none, and so no limit, when the variable is unset, empty or not wholly a finite number of
// at least 0: "2.5" is taken, "5s" and "-1" are not. The negated comparison also turns away NaN.
std::optional<double> cli_http_timeout() {
  const char* v = std::getenv("__QUARN_CLI_HTTP_TIMEOUT");
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  double t = std::strtod(v, &end);
  if (end == v || *end != '\0' || !(t >= 0) || !std::isfinite(t)) return std::nullopt;
  return t;
}

HttpResponse do_http(std::string_view method, std::string_view url, RequestBody body) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw ValueError("not a URL: " + util::quote_output(url));
  std::string scheme(parsed->scheme());
  if (scheme != "http" && scheme != "https")
    throw ValueError("unknown scheme '" + scheme + "', need http or https");
  std::string host(parsed->host_address());
  std::string port =
      parsed->has_port() ? std::string(parsed->port()) : (scheme == "https" ? "443" : "80");
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  if (parsed->has_fragment()) target += "#" + std::string(parsed->encoded_fragment());
  std::string address = scheme + "://" + std::string(parsed->encoded_host_and_port());
  if (!parsed->has_port()) address += ":" + port;

  // Content-Length counts from the stream's current position to its end.
  uint64_t length = 0;
  if (auto* b = std::get_if<Bytes>(&body)) {
    length = b->size();
  } else {
    std::istream& in = *std::get<std::istream*>(body);
    auto here = in.tellg();
    in.seekg(0, std::ios::end);
    auto end = in.tellg();
    // The position is restored because the sending loop reads on from it: a stream of 100 bytes
    // standing at 40 sends 60. A stream that cannot seek reports a negative position and is
    // refused before anything is connected.
    in.seekg(here);
    if (here < 0 || end < here) throw ValueError("the request body cannot be measured");
    length = static_cast<uint64_t>(end - here);
  }

  auto im = std::make_unique<HttpResponse::Impl>(cli_http_timeout());
  auto failed = [&](const error_code& ec) {
    return HttpResponse(-1, "Error trying to connect to " + address + ": " + ec.message());
  };
  error_code ec;
  tcp::resolver resolver(im->io);
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return failed(ec);
  // Stands in case the list of endpoints is empty. Otherwise each attempt overwrites it, and when
  // all fail the last endpoint's error is the one reported.
  ec = asio::error::host_not_found;
  for (const auto& e : endpoints) {
    im->sock.connect(e.endpoint(), ec);
    if (!ec) break;
  }
  if (ec) return failed(ec);

  if (scheme == "https") {
    im->tls_context.emplace(ssl::context::tls_client);
    im->tls_context->set_default_verify_paths();
    im->tls_context->set_verify_mode(ssl::verify_peer);
    im->tls.emplace(im->sock, *im->tls_context);
    // Chain verification alone would accept a valid certificate issued for another host; this ties
    // it to the host in the URL and has to be set before the handshake.
    im->tls->set_verify_callback(ssl::host_name_verification(host));
    // The TLS server name extension takes DNS names, not addresses, so it is left out for an IP
    // literal.
    if (!is_ip_literal(host)) SSL_set_tlsext_host_name(im->tls->native_handle(), host.c_str());
    im->tls->handshake(ssl::stream_base::client, ec);
    if (ec) return failed(ec);
  }

  http::request<http::empty_body> req;
  req.method_string(std::string(method));
  req.target(target);
  req.version(11);
  req.set(http::field::host, parsed->encoded_host_and_port());
  req.set("Hostname", host);
  req.set(http::field::user_agent, version_string() + " (quarn-client)");
  req.set(http::field::accept, "text/plain, application/octet-stream");
  req.set(http::field::connection, "close");
  req.set(http::field::content_length, std::to_string(length));
  // The request type has no body, so this writes the header alone. The length was set by hand
  // above, and the body bytes follow through send().
  http::request_serializer<http::empty_body> sr(req);
  im->with_stream([&](auto& s) { http::write_header(s, sr, ec); });
  if (ec) return failed(ec);

  auto send = [&](const char* data, size_t n) {
    im->with_stream([&](auto& s) { asio::write(s, asio::buffer(data, n), ec); });
    if (ec) throw HttpBodyError("Error sending the request body: " + ec.message());
  };
  if (auto* b = std::get_if<Bytes>(&body)) {
    // A body of 150000 bytes goes out as 65536, 65536 and 18928.
    for (size_t off = 0; off < b->size(); off += kBlock)
      send(b->data() + off, std::min(kBlock, b->size() - off));
  } else {
    std::istream& in = *std::get<std::istream*>(body);
    std::vector<char> block(kBlock);
    // The announced length rules: a stream that has grown since it was measured is cut off there,
    // and one that has shrunk throws, as the node would otherwise wait for bytes that never come.
    uint64_t left = length;
    while (left > 0) {
      in.read(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(kBlock, left)));
      size_t n = static_cast<size_t>(in.gcount());
      if (n == 0) throw HttpBodyError("The request body ended before its measured size");
      send(block.data(), n);
      left -= n;
    }
  }

  // Beast's parser has a default body limit that would refuse large downloads. It checks the
  // declared length while reading the header, so the limit must go first.
  im->parser.body_limit(boost::none);
  im->with_stream([&](auto& s) { http::read_header(s, im->buffer, im->parser, ec); });
  if (ec) throw HttpBodyError("Error reading the node's answer: " + ec.message());
  auto& parser = im->parser;
  // An answer already complete with its header has nothing to count, and chunked bodies need the
  // parser to strip their framing. Body bytes that arrived with the header stay in the buffer and
  // are included in this count.
  if (!parser.is_done() && !parser.chunked() && parser.content_length())
    im->direct_left = *parser.content_length();
  return HttpResponse(std::move(im));
}

std::string escape_path(std::string_view path) { return platform::web::quote(path, "/"); }
std::string url_quote(std::string_view text) { return platform::web::quote(text); }

std::string bytes_repr(BytesView b) {
  std::string_view s = b.as_chars();
  // Double quotes are chosen when the text holds "'" but no '"', so it's becomes b"it's". With
  // both kinds present, single quotes are used and each "'" inside gets a backslash.
  char q = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"'
                                                                                             : '\'';
  static const char* hex = "0123456789abcdef";
  std::string out = "b";
  out += q;
  for (unsigned char c : s) {
    if (c == static_cast<unsigned char>(q) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      // Two hex digits, high half first: the byte 0xe9 becomes \xe9.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

std::string format_http_success(const HttpResponse& resp) {
  return util::quote_output(std::to_string(resp.status()) + " " + resp.reason(), false);
}

std::string_view strip(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  // At least one character is kept at this point, so the second search cannot fail. For "  ab "
  // and a blank, b is 2 and the last kept position 3, giving 3 - 2 + 1 = 2 characters.
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

std::string format_http_error(std::string_view message, HttpResponse& resp) {
  // An error page is printed, not kept: at most its first MiB.
  Bytes body;
  try {
    // When this throws, body stays empty, even if some bytes had arrived, and is printed as b''. A
    // response with status -1 gives the same, its reason carrying the connection error.
    body = resp.read(1 << 20);
  } catch (const HttpBodyError&) {
    // The status line says what went wrong; a cut error body adds nothing.
  }
  return util::quote_output(
             std::string(message) + ": " + std::to_string(resp.status()) + " " + resp.reason(),
             false) +
         "\n" + util::quote_output(bytes_repr(body), false);
}

HTTPError::HTTPError(std::string_view message, HttpResponse& resp)
    : QuarnError(format_http_error(message, resp)) {}

int check_http_error(HttpResponse& resp, std::ostream& err) {
  // Success leaves the body unread for the caller. Everything else is an error, including
  // redirects such as 302, which are not followed, and the -1 of a failed connection.
  if (resp.status() >= 200 && resp.status() < 300) return 0;
  err << format_http_error("Error during HTTP request", resp) << "\n";
  return 1;
}

}  // namespace orvanta::scripts
