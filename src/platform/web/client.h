// An HTTPS client with a small pool of kept-alive connections per host.
//
//   Client client(clock, check, direct_connector(), {});
//   auto answer = co_await client.request({"GET", "example", 443, "/v1/version", headers});
//   Bytes body = co_await answer->read_all(65536);
//
// The server's certificate is judged by the caller's check inside the TLS
// handshake, so nothing of a request reaches a server the check refuses.
// Each request fails with CancelledError when its answer has not begun
// within the answer time-out; reading a body fails the same way after that
// much silence (the timer restarts with every piece).
//
// Threads: the client, its responses and its connections belong to the loop
// thread. With an offload, the TLS handshake runs as jobs on another
// thread, a request body is sealed and sent by a job there, and a large
// read of an answer's body (and the header of an answer the request says
// is large) is received and opened by jobs there; the loop only waits for
// the socket to be readable. While such a job runs it alone
// touches the connection's TLS stream, its parser or serializer and its
// socket buffers, and the loop may only shut the socket down (which ends
// the job). The loop takes the connection back once the job is over.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/web/http.h"

namespace boost::asio::ssl {
class context;
}

namespace platform::clock {
class Clock;
}

namespace platform::web {

// A request or body read that took longer than its time-out.
PLATFORM_ERROR(CancelledError, Error, "platform.web.CancelledError");
// The server presented a certificate the check refused.
PLATFORM_ERROR(CertificateRefused, Error, "platform.web.CertificateRefused");
// A body longer than the reader's limit.
PLATFORM_ERROR(BodyTooLong, Error, "platform.web.BodyTooLong");

// Judges the server's certificate (leaf first) by its DER
// SubjectPublicKeyInfo. Certificates that are expired, not yet valid or
// self-signed reach it; other verification failures are refused before it
// is asked.
using CertificateCheck = std::function<bool(BytesView spki_der)>;

// Makes the TCP stream to a host and port (directly, or through a proxy).
using Connector = std::function<boost::asio::awaitable<boost::asio::ip::tcp::socket>(
    std::string host, uint16_t port)>;
// Resolves the host and connects to the first address that answers.
Connector direct_connector();

// A client TLS context, shared by every client given it. Building one with
// the system's roots loads the system CA store, which takes tens of
// milliseconds of CPU; clients whose check pins the server's key need no
// roots and share `pinned_client_tls()`. No client certificate is sent.
class ClientTls {
 public:
  explicit ClientTls(bool system_roots);
  ~ClientTls();
  ClientTls(const ClientTls&) = delete;
  ClientTls& operator=(const ClientTls&) = delete;
  boost::asio::ssl::context& native() { return *ctx_; }

 private:
  std::unique_ptr<boost::asio::ssl::context> ctx_;
};

// The process's one context without roots, made on first use.
std::shared_ptr<ClientTls> pinned_client_tls();

struct ClientOptions {
  // Connections kept for reuse per host and port; without `persistent`,
  // none is kept.
  size_t max_idle_per_host = 10;
  bool persistent = true;
  // An idempotent request whose reused connection fails before the answer
  // begins is sent once more on a new connection.
  bool retry = true;
  double answer_timeout = 60;
  double silence_timeout = 60;
  // Runs a job on another thread and completes on the loop once it is
  // over. When given, a request body of at least `offload_at_least` bytes
  // is turned into TLS records and sent from there, as far as the socket
  // takes it at once: the encryption and most of the copying leave the
  // loop, which sends only what the socket could not take then. Reads of
  // an answer's body into room of at least that size are received and
  // decrypted there too, and so is every TLS handshake: the certificate
  // check then runs on that thread and must touch nothing of the loop.
  std::function<boost::asio::awaitable<void>(std::function<void()>)> offload;
  size_t offload_at_least = 64 * 1024;
  // The TLS context; without one, the client makes its own with the
  // system's roots.
  std::shared_ptr<ClientTls> tls;
};

struct ClientRequest {
  std::string method;
  std::string host;
  uint16_t port = 443;
  std::string target;
  Headers headers;
  Bytes body;
  // In place of `body`: a body sent as these pieces in order, without
  // joining them; `body_keep` holds the memory they view until the request
  // is over.
  std::vector<BytesView> body_pieces;
  std::shared_ptr<const void> body_keep;
  // Replaces the client's answer time-out for this request.
  std::optional<double> answer_timeout;
  // The answer's body is expected to be large (at least the offload size):
  // with an offload, its header is received and opened off the loop too,
  // since the first receive brings in the start of the body with it.
  bool large_answer = false;
  // With `large_answer`: an answer whose body's announced length is at
  // most this many bytes has its body read with its header, by the same
  // jobs as far as it has arrived, for read_all() to take whole. 0: none.
  uint64_t body_with_header_up_to = 0;
};

class ClientResponse {
 public:
  virtual ~ClientResponse() = default;
  int status = 0;
  std::string reason;
  Headers headers;
  // The announced body length, if any.
  std::optional<uint64_t> content_length;

  // The next piece of the body (at most `max` bytes), empty at its end.
  boost::asio::awaitable<Bytes> read(size_t max);
  // The same into `dst`: the number of bytes placed there, 0 at the end.
  virtual boost::asio::awaitable<size_t> read_into(char* dst, size_t max) = 0;
  // The whole body; BodyTooLong (before reading, when the length is
  // announced) when it is longer than `limit`.
  virtual boost::asio::awaitable<Bytes> read_all(uint64_t limit);
  // True once the whole body has been read.
  virtual bool done() const = 0;
};

class Client {
 public:
  Client(clock::Clock& clock, CertificateCheck check, Connector connector,
         ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request; completes once the answer's header has arrived.
  // The connection returns to the pool when the body has been read to its
  // end and the response is destroyed.
  boost::asio::awaitable<std::unique_ptr<ClientResponse>> request(ClientRequest request);

  // Closes the kept connections.
  void close_idle();
  size_t idle_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::web
