// Client endpoints and line exchanges with local daemons (Tor's control
// port, its SOCKS port, the I2P SAM bridge), each step bounded in time on
// the clock so that a daemon that stops answering fails the call instead of
// hanging it.
//
//   Endpoint ep = parse_client_endpoint("unix:/var/run/tor/control");
//   LineStream s = co_await LineStream::connect(clock, ep, 30);
//   co_await s.write("PROTOCOLINFO 1\r\n");
//   std::string line = co_await s.read_line();  // without the line end
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/clock/clock.h"

namespace platform::tor {

// A daemon did not answer within the time allowed.
PLATFORM_ERROR(DaemonTimeoutError, Error, "platform.tor.DaemonTimeoutError");
// A daemon's answer broke its protocol, or refused what was asked.
PLATFORM_ERROR(ProtocolError, Error, "platform.tor.ProtocolError");

// "unix:PATH", "tcp:HOST:PORT" or "tcp:host=HOST:port=PORT".
struct Endpoint {
  enum class Kind { tcp, unix_socket };
  Kind kind = Kind::tcp;
  std::string host;   // tcp
  uint16_t port = 0;  // tcp
  std::string path;   // unix
  std::string text;   // as given
};
// ValueError for anything else.
Endpoint parse_client_endpoint(std::string_view description);

// Runs `on_expiry` once when `seconds` pass on the clock, unless cancelled
// or destroyed first. An infinite time never expires.
class Deadline {
 public:
  Deadline(clock::Clock& clock, double seconds, std::function<void()> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool expired() const { return *expired_; }
  void cancel();

 private:
  clock::DelayedCall call_;
  std::shared_ptr<bool> expired_;
};

// Connects a TCP socket to host:port within `timeout` seconds.
boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_tcp(clock::Clock& clock,
                                                                 std::string host, uint16_t port,
                                                                 double timeout);

// A connection that exchanges lines. Each read or write must complete
// within the timeout given at connection, or the connection closes and the
// call throws DaemonTimeoutError. A line longer than the limit is a
// ProtocolError.
class LineStream {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket;
  static constexpr size_t kMaxLine = 64 * 1024;

  LineStream(clock::Clock& clock, Socket socket, double timeout, std::string peer);
  LineStream(LineStream&&) noexcept;
  LineStream& operator=(LineStream&&) noexcept;
  ~LineStream();

  static boost::asio::awaitable<LineStream> connect(clock::Clock& clock, Endpoint endpoint,
                                                    double timeout);

  boost::asio::awaitable<void> write(std::string data);
  // The next line without its "\n" (and a "\r" before it).
  boost::asio::awaitable<std::string> read_line();
  // The same, reading byte by byte so that nothing after the line is taken
  // from the socket (for the last line before the stream carries data).
  boost::asio::awaitable<std::string> read_last_line();
  void close();
  bool is_open() const;
  // What was received after the last line read (for handing the stream on).
  std::string take_buffered();
  // The socket, for handing the stream to another user once the exchange is
  // done; the stream is closed afterwards.
  Socket release();
  const std::string& peer() const { return peer_; }
  double timeout() const { return timeout_; }
  // The time allowed for each later step (infinity: no limit).
  void set_timeout(double seconds) { timeout_ = seconds; }

 private:
  clock::Clock* clock_;
  std::unique_ptr<Socket> socket_;
  std::unique_ptr<boost::asio::streambuf> buffer_;
  double timeout_;
  std::string peer_;
};

// The TCP socket underneath a generic stream socket that is connected over
// TCP (the SOCKS and SAM streams, which the remote-object layer takes).
boost::asio::ip::tcp::socket to_tcp_socket(LineStream::Socket socket);

}  // namespace platform::tor
