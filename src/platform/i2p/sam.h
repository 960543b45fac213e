// A client of the I2P SAM bridge (version 3.1): destination generation,
// stream sessions, and streams to and from a session's destination.
//
//   auto sam = co_await SamConnection::connect(clock, "tcp:127.0.0.1:7656");
//   Destination d = co_await sam.dest_generate();
//   // d.b32_host() == "<52 letters>.b32.i2p"
//
// Each step's answer must arrive within the connection's timeout, or the
// connection closes and the call throws platform::tor::DaemonTimeoutError.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/clock/clock.h"
#include "platform/tor/stream.h"

namespace platform::i2p {

// The bridge answered with a result other than OK.
PLATFORM_ERROR(SamError, Error, "platform.i2p.SamError");

inline constexpr double kDefaultSamTimeout = 120;

struct Destination {
  std::string pub;   // I2P base64 of the public destination
  std::string priv;  // I2P base64 of the full private destination
  // "<base32 of the SHA-256 of the destination>.b32.i2p".
  std::string b32_host() const;
};

// The ".b32.i2p" host name of a destination given in I2P's base64
// (alphabet A-Z a-z 0-9 - ~); ValueError when it does not decode.
std::string b32_host_of(std::string_view pub_base64);

// The reply's verb pair ("DEST REPLY") and its fields.
struct SamReply {
  std::string verb;
  std::map<std::string, std::string> fields;
};
SamReply parse_sam_reply(std::string_view line);

class SamConnection {
 public:
  // Connects to "tcp:HOST:PORT" and completes HELLO.
  static boost::asio::awaitable<SamConnection> connect(clock::Clock& clock, std::string endpoint,
                                                       double timeout = kDefaultSamTimeout);

  explicit SamConnection(tor::LineStream stream);

  // The version the bridge agreed on.
  const std::string& version() const { return version_; }
  // DEST GENERATE with Ed25519 signatures.
  boost::asio::awaitable<Destination> dest_generate();
  // SESSION CREATE STYLE=STREAM for `private_destination` (or "TRANSIENT");
  // the session lives as long as this connection.
  boost::asio::awaitable<void> session_create(std::string session_id,
                                              std::string private_destination);

  // On a fresh connection: STREAM CONNECT to `destination` (a base64
  // destination or a host name such as "x.b32.i2p") through the session;
  // the connection's socket then carries the stream.
  static boost::asio::awaitable<boost::asio::ip::tcp::socket> stream_connect(
      clock::Clock& clock, std::string endpoint, std::string session_id, std::string destination,
      double timeout = kDefaultSamTimeout);
  // On this fresh connection: STREAM ACCEPT on the session; completes when
  // a peer connects (no time limit on that wait, but close() ends it), with
  // the stream.
  boost::asio::awaitable<boost::asio::ip::tcp::socket> stream_accept(std::string session_id);

  void close() { stream_.close(); }

 private:
  boost::asio::awaitable<SamReply> exchange(std::string line, std::string_view expected_verb);

  tor::LineStream stream_;
  std::string version_;
};

}  // namespace platform::i2p
