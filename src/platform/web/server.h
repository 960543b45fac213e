// An HTTP/1.1 server over connections accepted elsewhere (a listener of its
// own, or the one-port switch that has already read a connection's first
// bytes), in plain text or TLS.
//
//   auto server = Server::create(handler, clock, {.idle_timeout = 60});
//   server->serve_tls(std::move(socket), first_bytes, tls_context);
//   ...
//   server->close();   // ends every connection
//
// Each connection runs requests one after another (keep-alive, pipelining
// allowed). A client that goes away (closes or resets its connection, or
// shuts its sending side) while its request is handled or answered cancels
// that request: its on_cancel functions run, the answer's source is
// stopped, and the handler's coroutine gets terminal cancellation. The handler sees a request once
// its header has arrived and reads the body itself, in pieces as they arrive (so a body can be
// refused before it is read, or streamed to disk); the answer's body is written as it is pulled
// from the response's source. A HEAD answer carries the headers the handler gave, the body's
// Content-Length included, and no body. A handler that throws answers 500; a malformed request is
// answered 400, a header block over the limit 431, and the connection closes.
//
// Time-outs, on the clock: waiting for a request's first byte (idle), from
// that byte or the start of the TLS handshake to the end of the header
// (header), and silence while a body is read or an answer written (body).
// Each one ends the connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/web/http.h"

namespace platform::clock {
class Clock;
}

namespace platform::web {

class HangupWatch;
class TlsServerContext;

// What the access log hears after each answer.
struct AccessRecord {
  std::string_view peer_address;
  std::string_view method;  // "" for a request that could not be parsed
  std::string_view target;  // as sent
  int status = 0;
  // Body bytes sent; none when no body byte went out.
  std::optional<uint64_t> body_bytes;
};

struct ServerOptions {
  double idle_timeout = 60;
  double header_timeout = 30;
  double body_timeout = 60;
  // A longer header block is answered 431; a malformed request 400.
  size_t max_header_bytes = 16384;
  // Added to every response that does not set them itself, the server's
  // own answers (400, 431, 500) included.
  Headers response_headers;
  // Called after each answer went out (or failed to).
  std::function<void(const AccessRecord&)> on_access;
  // An unread rest of a request body up to this size is read and dropped so
  // that the connection can carry the next request; a longer rest closes it.
  uint64_t max_drain_bytes = 65536;
  // Told about failures nobody else sees: a handler that threw.
  std::function<void(std::string_view what, std::exception_ptr failure)> on_error;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> create(Handler handler, clock::Clock& clock,
                                        ServerOptions options = {});
  ~Server();

  // Serves HTTP on `socket`; `already_read` are bytes of the client's that
  // were read from it before.
  void serve(boost::asio::ip::tcp::socket socket, Bytes already_read);
  // Serves HTTPS: `already_read` are the first bytes of the client's TLS
  // data. A failed handshake closes the connection.
  void serve_tls(boost::asio::ip::tcp::socket socket, Bytes already_read,
                 std::shared_ptr<TlsServerContext> tls);

  // Ends every open connection and refuses new ones.
  void close();
  size_t connection_count() const { return connections_.size(); }
  const ServerOptions& options() const { return options_; }

  class Connection;

 private:
  Server(Handler handler, clock::Clock& clock, ServerOptions options);
  void start(std::shared_ptr<Connection> c);
  // The watch over clients of running requests, made at first use.
  HangupWatch& hangups();

  Handler handler_;
  clock::Clock& clock_;
  ServerOptions options_;
  bool closed_ = false;
  std::set<Connection*> connections_;
  std::shared_ptr<HangupWatch> hangups_;
  friend class Connection;
};

}  // namespace platform::web
