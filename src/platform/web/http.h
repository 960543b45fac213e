// HTTP/1.1 messages as the server and the client hand them to their users,
// without Beast: header lists, a request with a body read in pieces as it
// arrives, and a response whose body is either held or pulled in pieces.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/error.h"

namespace platform::web {

// The peer closed the connection, broke the protocol or went silent past a
// time-out while a message was being read or written.
PLATFORM_ERROR(ConnectionLost, Error, "platform.web.ConnectionLost");

// ASCII case-insensitive equality, as header names compare.
bool iequals(std::string_view a, std::string_view b);
// `s` with ASCII capitals made small.
std::string ascii_lower(std::string_view s);
// `s` without the blanks and tabs around it.
std::string_view trim_blanks(std::string_view s);
// The value of a hexadecimal digit; -1 for another character.
int hex_value(char c);

// Header fields in their order; names compare without regard to case.
// A name or value holding CR, LF or NUL is refused with ValueError, so no
// caller can split one field into two.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value of `name`, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Reads a body in pieces as they arrive. read() gives the next bytes (at
// most `max`, at least one) or empty bytes at the end of the body; read_into()
// puts them into `out` and gives their count (0 at the end). Both throw
// ConnectionLost when the peer goes away or stays silent too long.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual boost::asio::awaitable<Bytes> read(size_t max) = 0;
  virtual boost::asio::awaitable<size_t> read_into(std::span<char> out) = 0;
  // True once the whole body has been read.
  virtual bool done() const = 0;
};

class Request {
 public:
  std::string method;
  std::string target;  // as sent: path and query
  Headers headers;
  // Where the request came from and arrived: the peer's IP address ("" when
  // the peer has none), the local port, and "http" or "https".
  std::string peer_address;
  uint16_t local_port = 0;
  std::string scheme = "http";
  // The announced body length; none for a chunked body. 0 without a body.
  std::optional<uint64_t> content_length;

  // The target before any '?', and the query after it ("" without one).
  std::string_view path() const;
  std::string_view query() const;

  // The body, piece by piece. A server answers "100 Continue" when the
  // client asked for it, at the first read.
  BodyReader& body() const { return *body_; }
  void set_body(BodyReader* body) { body_ = body; }

  // The request's cancellation: the client went away while the request was
  // handled or answered. Each function runs once, in the order given, when
  // that happens (at once when it already has); the server then cancels the
  // handler's coroutine (terminal cancellation).
  bool cancelled() const { return cancelled_; }
  void on_cancel(std::function<void()> fn);
  // What the server calls when it sees the client gone.
  void cancel();

 private:
  BodyReader* body_ = nullptr;
  bool cancelled_ = false;
  std::vector<std::function<void()>> on_cancel_;
};

// What produces a streamed answer (see stream.h). A streaming producer
// writes on its own until paused; a pulling one writes when asked with
// resumeProducing. stopProducing ends it for good: the client went away.
class Producer {
 public:
  virtual ~Producer() = default;
  virtual void pauseProducing() = 0;
  virtual void resumeProducing() = 0;
  virtual void stopProducing() = 0;
};

// A response body produced piece by piece: next() gives the next bytes, or
// nullopt at the end.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<std::optional<Bytes>> next() = 0;
  // No more pieces will be asked for (the client went away, the answer
  // broke off or was a HEAD answer); a pending next() ends. Safe to repeat.
  virtual void stop() {}
};

struct Response {
  int status = 200;
  Headers headers;
  // The body when there is no source.
  Bytes body;
  // A body pulled in pieces. With content_length set the answer announces
  // that length (a source that ends early breaks the connection, bytes past
  // it are dropped); without it the body is sent chunked.
  std::shared_ptr<BodySource> source;
  std::optional<uint64_t> content_length;
  // Set by a WebSocket resource: the connection completes the handshake
  // (its 101 answer carries `headers`) and then carries this session.
  std::shared_ptr<class WebSocketSession> websocket;

  // An answer with this status, no body and no Content-Type.
  static Response empty(int status);
  // The same with `text` as its body (still no Content-Type).
  static Response text(int status, std::string text);
  // `body` with this Content-Type.
  static Response with_body(int status, std::string content_type, Bytes body);
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// The reason phrase of a status ("Not Found"), or "" for an unknown one.
std::string_view reason_phrase(int status);

}  // namespace platform::web
