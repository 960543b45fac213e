// An SSH server on libssh, driven from the event loop.
//
//   HostKey key = HostKey::load(private_key_file, public_key_file);
//   auto server = Server::listen(clock, "tcp:8022", key, options, callbacks);
//   server->port();
//   co_await server->stop();
//
// Each connection's socket is waited on by the loop (readable, and writable
// while libssh has output pending); libssh then runs without blocking. No
// thread of its own, and an idle connection costs no CPU. Key exchange uses
// libssh's defaults (its Diffie-Hellman groups included). The only login is
// public-key: a key the authorize callback accepts, with a verified
// signature (or the probe of such a key, which asks whether a signature
// would be accepted). Password, none, keyboard-interactive and GSSAPI
// logins fail, as do forwarding, agent and X11 requests. A connection that
// has not logged in within the grace time is dropped.
//
// After login the application gets a Session, which accepts or refuses the
// session channels' exec, shell and subsystem requests. Output written to a
// Channel is queued and sent as the peer's window allows, in order with the
// exit status, end of file and close that follow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/error.h"

struct ssh_key_struct;

namespace platform::clock {
class Clock;
}

namespace platform::ssh {

// An SSH public or private key. Copies share the key.
class Key {
 public:
  Key() = default;
  // Takes ownership of a libssh key.
  explicit Key(ssh_key_struct* key);
  // A public key from its OpenSSH text: the type and the base64 blob (a
  // comment may follow). ValueError when it does not parse or the blob is
  // of another type than named.
  static Key parse_public(std::string_view type, std::string_view base64);
  // The public halves are the same key.
  bool same_public(const Key& other) const;
  // The key type ("ssh-ed25519", "ssh-rsa", ...).
  std::string type_name() const;
  ssh_key_struct* get() const { return key_.get(); }
  explicit operator bool() const { return bool(key_); }

 private:
  std::shared_ptr<ssh_key_struct> key_;
};

// The server's host key pair from OpenSSH key files. OSError when a file
// cannot be read, ValueError when one does not parse or the public key is
// not the private key's.
struct HostKey {
  Key private_key;
  static HostKey load(const std::string& private_key_file, const std::string& public_key_file);
};

class Channel;

// What the application does with one session channel's input.
class ChannelHandler {
 public:
  virtual ~ChannelHandler() = default;
  // Input bytes, in order (not while the channel is paused).
  virtual void on_data(BytesView data) = 0;
  // The peer sent end of input; everything before it was delivered.
  virtual void on_eof() {}
  // Some queued output was sent.
  virtual void on_output_sent() {}
  // The channel is gone (closed by either side, or the connection ended);
  // it must not be used any more.
  virtual void on_close() {}
};

// One session channel. Owned by its connection; valid until its handler's
// on_close.
class Channel {
 public:
  virtual ~Channel() = default;
  // Queue output on the standard or error stream.
  virtual void write(BytesView data) = 0;
  // The same, taking the bytes over instead of copying them.
  virtual void write(Bytes&& data) = 0;
  virtual void write_stderr(BytesView data) = 0;
  // Queue the exit status, end of output, and the close: each is sent once
  // everything queued before it has been.
  virtual void send_exit_status(int status) = 0;
  virtual void send_eof() = 0;
  virtual void close() = 0;
  // While paused, input stays with libssh: the channel's window is not
  // renewed, so the peer stops sending.
  virtual void set_paused(bool paused) = 0;
  // Bytes queued and not yet handed to libssh.
  virtual size_t queued() const = 0;
};

// One logged-in connection.
class Session {
 public:
  virtual ~Session() = default;
  // The requests of a session channel. A handler accepts the request (and
  // then receives the channel's input); none refuses it.
  virtual std::shared_ptr<ChannelHandler> exec(Channel& channel, const std::string& command) = 0;
  virtual std::shared_ptr<ChannelHandler> shell(Channel& channel) = 0;
  virtual std::shared_ptr<ChannelHandler> subsystem(Channel& channel, const std::string& name) = 0;
  // A pseudo-terminal request (accepted) and window changes.
  virtual void pty_request(const std::string& term, int columns, int rows) = 0;
  virtual void window_change(int columns, int rows) = 0;
  // The connection ended; every channel's handler has had on_close.
  virtual void logout() = 0;
};

struct ServerOptions {
  // Seconds a connection has to log in.
  double login_grace_time = 120;
  // Session channels open at once on one connection.
  int max_channels = 10;
};

struct ServerCallbacks {
  // Whether `user` may log in with `key` (a key only valid during the call).
  std::function<bool(const std::string& user, const Key& key)> authorize;
  // Called once a login succeeded.
  std::function<std::shared_ptr<Session>(const std::string& user)> login;
};

class Server {
 public:
  // Binds and listens on an endpoint description (platform/base/endpoint.h;
  // tcp only): ValueError for a bad one, OSError when it cannot be bound.
  static std::shared_ptr<Server> listen(clock::Clock& clock, std::string_view endpoint,
                                        const HostKey& host_key, ServerOptions options,
                                        ServerCallbacks callbacks);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  // Connections open now.
  size_t connections() const;
  // Stops listening and drops every connection.
  void stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::ssh
