#include "platform/ssh/server.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "platform/base/endpoint.h"
#include "platform/base/listen_tcp.h"
#include "platform/clock/clock.h"

namespace platform::ssh {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void init_libssh() {
  static const bool done = [] {
    ssh_init();
    return true;
  }();
  (void)done;
}

// Input taken from libssh per read call.
constexpr uint32_t kReadChunk = 64 * 1024;
// Input a paused channel may hold before the peer counts as ignoring the
// window it was given (libssh's window is 1.25 MB).
constexpr int kMaxHeldInput = 4 * 1024 * 1024;
// The most output handed to libssh in one write.
constexpr size_t kWriteBatch = 256 * 1024;
// Rounds of libssh polling per turn of the loop before other work runs.
constexpr int kPollRounds = 64;

// Runs an application callback from inside a libssh callback, where no
// exception may pass: a failure gives `fallback`.
template <typename F, typename R>
R guarded(F&& f, R fallback) {
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}

}  // namespace

// --- keys ---------------------------------------------------------------

Key::Key(ssh_key_struct* key) : key_(key, [](ssh_key_struct* k) { ssh_key_free(k); }) {}

Key Key::parse_public(std::string_view type, std::string_view base64) {
  init_libssh();
  std::string type_s(type), b64(base64);
  enum ssh_keytypes_e t = ssh_key_type_from_name(type_s.c_str());
  if (t == SSH_KEYTYPE_UNKNOWN) throw ValueError("unknown SSH key type '" + type_s + "'");
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), t, &key) != SSH_OK || !key)
    throw ValueError("SSH public key of type '" + type_s + "' does not parse");
  Key k(key);
  if (ssh_key_type(key) != t)
    throw ValueError("SSH public key is not of its named type '" + type_s + "'");
  return k;
}

bool Key::same_public(const Key& other) const {
  return key_ && other.key_ && ssh_key_cmp(key_.get(), other.key_.get(), SSH_KEY_CMP_PUBLIC) == 0;
}

std::string Key::type_name() const {
  if (!key_) return "";
  const char* n = ssh_key_type_to_char(ssh_key_type(key_.get()));
  return n ? n : "";
}

HostKey HostKey::load(const std::string& private_key_file, const std::string& public_key_file) {
  init_libssh();
  for (const std::string& f : {private_key_file, public_key_file}) {
    std::ifstream in(f);
    if (!in) throw OSError(errno, f);
  }
  ssh_key priv = nullptr;
  if (ssh_pki_import_privkey_file(private_key_file.c_str(), nullptr, nullptr, nullptr, &priv) !=
          SSH_OK ||
      !priv)
    throw ValueError("host private key file '" + private_key_file + "' does not parse");
  Key private_key(priv);
  ssh_key pub = nullptr;
  if (ssh_pki_import_pubkey_file(public_key_file.c_str(), &pub) != SSH_OK || !pub)
    throw ValueError("host public key file '" + public_key_file + "' does not parse");
  Key public_key(pub);
  if (!public_key.same_public(private_key))
    throw ValueError("host public key file '" + public_key_file +
                     "' does not match the private key file '" + private_key_file + "'");
  return HostKey{private_key};
}

// --- connections ----------------------------------------------------------

namespace {

class Connection;

// One queued output item: bytes on a stream, or a control message that
// goes out once everything before it has.
struct Output {
  enum Kind { data, stderr_data, exit_status, eof, close } kind;
  Bytes bytes;
  size_t sent = 0;
  int status = 0;
};

class ChannelImpl final : public Channel {
 public:
  ChannelImpl(Connection& conn, ssh_channel ch);
  ~ChannelImpl() override;

  void write(BytesView data) override { queue(Output{Output::data, Bytes(data)}); }
  void write(Bytes&& data) override { queue(Output{Output::data, std::move(data)}); }
  void write_stderr(BytesView data) override { queue(Output{Output::stderr_data, Bytes(data)}); }
  void send_exit_status(int status) override {
    queue(Output{Output::exit_status, Bytes(), 0, status});
  }
  void send_eof() override { queue(Output{Output::eof, Bytes()}); }
  void close() override { queue(Output{Output::close, Bytes()}); }
  void set_paused(bool paused) override;
  size_t queued() const override { return queued_; }

  // Moves input and output along; false once the channel is finished.
  bool service();
  // Ends the channel: its handler is told, libssh's channel freed.
  void finish();
  // Input (or its end, or the peer's close) that the handler could take
  // now.
  bool input_waiting() {
    if (finished_ || !handler || paused_) return false;
    return (peer_eof && !eof_delivered_) || ssh_channel_poll(ch_, 0) > 0;
  }

  ssh_channel raw() const { return ch_; }
  std::shared_ptr<ChannelHandler> handler;
  bool peer_eof = false;
  bool peer_closed = false;

 private:
  void queue(Output o);
  bool flush();
  // Copies the unsent bytes of the items at the front that are on the same
  // stream, up to `limit`, into the staging buffer; returns how many.
  size_t gather(size_t limit);
  // Takes `n` sent bytes off the front items.
  void consume(size_t n);
  void read_input();

  Connection& conn_;
  ssh_channel ch_;
  ssh_channel_callbacks_struct callbacks_{};
  std::deque<Output> out_;
  size_t queued_ = 0;
  std::vector<uint8_t> staging_;
  bool paused_ = false;
  bool eof_delivered_ = false;
  bool closed_local_ = false;
  bool finished_ = false;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(clock::Clock& c, asio::any_io_executor ex) : clock(c), acceptor(ex) {}
  clock::Clock& clock;
  tcp::acceptor acceptor;
  ssh_bind bind = nullptr;
  ServerOptions options;
  ServerCallbacks callbacks;
  uint16_t port = 0;
  std::set<std::shared_ptr<Connection>> connections;
  bool stopped = false;

  ~Impl() {
    if (bind) ssh_bind_free(bind);
  }
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket)
      : server_(std::move(server)), fd_(socket.get_executor()) {
    session_ = ssh_new();
    int native = socket.release();
    fd_.assign(native);
    event_ = ssh_event_new();
  }

  ~Connection() {
    for (auto& [raw, ch] : channels_) ch->finish();
    channels_.clear();
    if (event_) {
      if (in_event_) ssh_event_remove_session(event_, session_);
      ssh_event_free(event_);
    }
    // Once accepted, libssh owns the descriptor and closes it: take it from
    // the reactor first.
    boost::system::error_code ec;
    fd_.cancel(ec);
    if (libssh_owns_fd_) fd_.release();
    if (session_) {
      ssh_disconnect(session_);
      ssh_free(session_);
    }
  }

  void start() {
    if (ssh_bind_accept_fd(server_->bind, session_, fd_.native_handle()) != SSH_OK) {
      drop();
      return;
    }
    libssh_owns_fd_ = true;
    ssh_set_blocking(session_, 0);
    ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PUBLICKEY);
    server_callbacks_.userdata = this;
    server_callbacks_.auth_pubkey_function = &Connection::auth_pubkey;
    server_callbacks_.auth_password_function = [](ssh_session, const char*, const char*, void*) {
      return int(SSH_AUTH_DENIED);
    };
    server_callbacks_.auth_none_function = [](ssh_session, const char*, void*) {
      return int(SSH_AUTH_DENIED);
    };
    server_callbacks_.auth_gssapi_mic_function = [](ssh_session, const char*, const char*, void*) {
      return int(SSH_AUTH_DENIED);
    };
    server_callbacks_.channel_open_request_session_function = &Connection::open_channel;
    ssh_callbacks_init(&server_callbacks_);
    ssh_set_server_callbacks(session_, &server_callbacks_);
    std::weak_ptr<Connection> weak = weak_from_this();
    grace_ = server_->clock.call_later(server_->options.login_grace_time, [weak] {
      if (auto self = weak.lock(); self && !self->authenticated_) self->drop();
    });
    pump();
  }

  // Runs libssh on what the socket has, then services the channels and
  // waits for the socket again.
  void pump() {
    if (dropped_) return;
    // Both sides send their key-exchange offer at once, so the peer's next
    // message follows data of its own that we have not acknowledged: with
    // Nagle's algorithm on its side (OpenSSH's client leaves it on for
    // SFTP) that message waits for our delayed acknowledgement, some 40 ms.
    // Until login, acknowledgements go out at once.
    if (!authenticated_) {
      int one = 1;
      ::setsockopt(fd_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    if (!kex_done_) {
      int rc = ssh_handle_key_exchange(session_);
      if (rc == SSH_AGAIN) {
        arm();
        return;
      }
      if (rc != SSH_OK) {
        drop();
        return;
      }
      kex_done_ = true;
      ssh_event_add_session(event_, session_);
      in_event_ = true;
    }
    bool more = false;
    for (int i = 0;; ++i) {
      int rc = ssh_event_dopoll(event_, 0);
      if (rc == SSH_ERROR) {
        drop();
        return;
      }
      if (rc != SSH_OK) break;
      if (i == kPollRounds) {
        more = true;
        break;
      }
      if (dropped_) return;
    }
    if (dropped_) return;
    // libssh also reads the socket while it writes, so a channel may hold
    // input that no readiness report will announce: such a channel is
    // serviced again on the next turn.
    if (service_channels()) more = true;
    if (dropped_) return;
    if (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR) || !ssh_is_connected(session_)) {
      drop();
      return;
    }
    if (more)
      schedule();
    else
      arm();
  }

  // Runs pump() on a later turn (once, however often asked).
  void schedule() {
    if (scheduled_ || dropped_) return;
    scheduled_ = true;
    asio::post(fd_.get_executor(), [self = shared_from_this()] {
      self->scheduled_ = false;
      self->pump();
    });
  }

  void drop() {
    if (dropped_) return;
    dropped_ = true;
    grace_.cancel();
    boost::system::error_code ec;
    fd_.cancel(ec);
    for (auto& [raw, ch] : channels_) ch->finish();
    channels_.clear();
    if (session_app_) {
      auto app = std::move(session_app_);
      app->logout();
    }
    auto self = shared_from_this();
    server_->connections.erase(self);
  }

  Server::Impl& server() { return *server_; }
  Session* app() { return session_app_.get(); }
  bool dropped() const { return dropped_; }

 private:
  // Waits until the socket is readable, or writable while libssh has
  // output pending. The loop's readiness reports are edge-triggered and
  // libssh may have left bytes unread, so what is ready now runs on the
  // next turn instead.
  void arm() {
    bool want_write = ssh_get_poll_flags(session_) & SSH_WRITE_PENDING;
    pollfd p{fd_.native_handle(), short(POLLIN | (want_write ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 0) > 0 && p.revents) {
      schedule();
      return;
    }
    if (!read_armed_) {
      read_armed_ = true;
      fd_.async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](boost::system::error_code ec) {
                       self->read_armed_ = false;
                       if (!ec) self->pump();
                     });
    }
    if (!write_armed_ && want_write) {
      write_armed_ = true;
      fd_.async_wait(asio::posix::stream_descriptor::wait_write,
                     [self = shared_from_this()](boost::system::error_code ec) {
                       self->write_armed_ = false;
                       if (!ec) self->pump();
                     });
    }
  }

  // Services every channel; true when one has input left to deliver.
  bool service_channels() {
    std::vector<std::shared_ptr<ChannelImpl>> open;
    for (auto& [raw, ch] : channels_) open.push_back(ch);
    bool again = false;
    for (auto& ch : open) {
      if (dropped_) return false;
      if (ch->service()) {
        again = again || ch->input_waiting();
        continue;
      }
      channels_.erase(ch->raw());
      ch->finish();
    }
    return again;
  }

  static int auth_pubkey(ssh_session, const char* user, ssh_key_struct* pubkey,
                         char signature_state, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if (self->authenticated_ || !user || !pubkey) return SSH_AUTH_DENIED;
    // A wrong signature is reported through this callback as well.
    if (signature_state != SSH_PUBLICKEY_STATE_NONE && signature_state != SSH_PUBLICKEY_STATE_VALID)
      return SSH_AUTH_DENIED;
    Key offered(ssh_key_dup(pubkey));
    if (!offered) return SSH_AUTH_DENIED;
    auto& callbacks = self->server_->callbacks;
    if (!guarded([&] { return callbacks.authorize(user, offered); }, false)) return SSH_AUTH_DENIED;
    if (signature_state == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;  // the probe
    self->session_app_ = guarded([&] { return callbacks.login(user); }, std::shared_ptr<Session>());
    if (!self->session_app_) return SSH_AUTH_DENIED;
    self->authenticated_ = true;
    self->grace_.cancel();
    return SSH_AUTH_SUCCESS;
  }

  static ssh_channel open_channel(ssh_session session, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if (!self->authenticated_ || !self->session_app_ ||
        int(self->channels_.size()) >= self->server_->options.max_channels)
      return nullptr;
    ssh_channel raw = ssh_channel_new(session);
    if (!raw) return nullptr;
    self->channels_[raw] = std::make_shared<ChannelImpl>(*self, raw);
    return raw;
  }

  std::shared_ptr<Server::Impl> server_;
  asio::posix::stream_descriptor fd_;
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  ssh_server_callbacks_struct server_callbacks_{};
  std::map<ssh_channel, std::shared_ptr<ChannelImpl>> channels_;
  std::shared_ptr<Session> session_app_;
  clock::DelayedCall grace_;
  bool in_event_ = false;
  bool libssh_owns_fd_ = false;
  bool kex_done_ = false;
  bool authenticated_ = false;
  bool dropped_ = false;
  bool scheduled_ = false;
  bool read_armed_ = false;
  bool write_armed_ = false;

  friend class ChannelImpl;

 public:
  void channel_changed() { schedule(); }
};

ChannelImpl::ChannelImpl(Connection& conn, ssh_channel ch) : conn_(conn), ch_(ch) {
  callbacks_.userdata = this;
  callbacks_.channel_eof_function = [](ssh_session, ssh_channel, void* u) {
    static_cast<ChannelImpl*>(u)->peer_eof = true;
  };
  callbacks_.channel_close_function = [](ssh_session, ssh_channel, void* u) {
    static_cast<ChannelImpl*>(u)->peer_closed = true;
  };
  callbacks_.channel_pty_request_function = [](ssh_session, ssh_channel, const char* term,
                                               int width, int height, int, int, void* u) {
    auto* self = static_cast<ChannelImpl*>(u);
    if (Session* app = self->conn_.app())
      guarded([&] { return app->pty_request(term ? term : "", width, height), 0; }, 0);
    return 0;
  };
  callbacks_.channel_pty_window_change_function = [](ssh_session, ssh_channel, int width,
                                                     int height, int, int, void* u) {
    auto* self = static_cast<ChannelImpl*>(u);
    if (Session* app = self->conn_.app())
      guarded([&] { return app->window_change(width, height), 0; }, 0);
    return 0;
  };
  callbacks_.channel_shell_request_function = [](ssh_session, ssh_channel, void* u) {
    auto* self = static_cast<ChannelImpl*>(u);
    Session* app = self->conn_.app();
    if (self->handler || !app) return -1;
    self->handler = guarded([&] { return app->shell(*self); }, std::shared_ptr<ChannelHandler>());
    self->conn_.channel_changed();
    return self->handler ? 0 : -1;
  };
  callbacks_.channel_exec_request_function = [](ssh_session, ssh_channel, const char* command,
                                                void* u) {
    auto* self = static_cast<ChannelImpl*>(u);
    Session* app = self->conn_.app();
    if (self->handler || !app) return -1;
    self->handler = guarded([&] { return app->exec(*self, command ? command : ""); },
                            std::shared_ptr<ChannelHandler>());
    self->conn_.channel_changed();
    return self->handler ? 0 : -1;
  };
  callbacks_.channel_subsystem_request_function = [](ssh_session, ssh_channel,
                                                     const char* subsystem, void* u) {
    auto* self = static_cast<ChannelImpl*>(u);
    Session* app = self->conn_.app();
    if (self->handler || !app) return -1;
    self->handler = guarded([&] { return app->subsystem(*self, subsystem ? subsystem : ""); },
                            std::shared_ptr<ChannelHandler>());
    self->conn_.channel_changed();
    return self->handler ? 0 : -1;
  };
  ssh_callbacks_init(&callbacks_);
  ssh_set_channel_callbacks(ch_, &callbacks_);
}

ChannelImpl::~ChannelImpl() { finish(); }

void ChannelImpl::queue(Output o) {
  if (finished_ || closed_local_) return;
  queued_ += o.bytes.size();
  out_.push_back(std::move(o));
  conn_.channel_changed();
}

void ChannelImpl::set_paused(bool paused) {
  if (paused_ == paused) return;
  paused_ = paused;
  if (!paused) conn_.channel_changed();
}

size_t ChannelImpl::gather(size_t limit) {
  staging_.clear();
  const Output::Kind kind = out_.front().kind;
  for (const Output& o : out_) {
    if (o.kind != kind || staging_.size() >= limit) break;
    const size_t n = std::min(o.bytes.size() - o.sent, limit - staging_.size());
    staging_.insert(staging_.end(), o.bytes.udata() + o.sent, o.bytes.udata() + o.sent + n);
  }
  return staging_.size();
}

void ChannelImpl::consume(size_t n) {
  queued_ -= n;
  while (n > 0) {
    Output& o = out_.front();
    const size_t k = std::min(n, o.bytes.size() - o.sent);
    o.sent += k;
    n -= k;
    if (o.sent == o.bytes.size()) out_.pop_front();
  }
}

bool ChannelImpl::flush() {
  bool progressed = false;
  while (!out_.empty() && !closed_local_) {
    Output& o = out_.front();
    if (o.kind == Output::data || o.kind == Output::stderr_data) {
      const Output::Kind kind = o.kind;
      while (!out_.empty() && out_.front().kind == kind) {
        const Output& front = out_.front();
        if (front.sent == front.bytes.size()) {
          out_.pop_front();
          continue;
        }
        uint32_t window = ssh_channel_window_size(ch_);
        if (window == 0) return progressed;
        // libssh sends each write as packets of at most its packet size,
        // and ends each write with a flush of the socket: a short item
        // (an SFTP reply's header) written alone costs a packet of its
        // own. Items shorter than a batch go out together, copied into
        // one piece, so that the packets are full.
        const size_t limit = std::min<size_t>(window, kWriteBatch);
        const size_t left = front.bytes.size() - front.sent;
        const uint8_t* from = front.bytes.udata() + front.sent;
        size_t n = std::min(left, limit);
        if (left < limit && out_.size() > 1 && out_[1].kind == kind) {
          n = gather(limit);
          from = staging_.data();
        }
        int rc = kind == Output::stderr_data ? ssh_channel_write_stderr(ch_, from, uint32_t(n))
                                             : ssh_channel_write(ch_, from, uint32_t(n));
        if (rc == SSH_ERROR) {
          closed_local_ = true;
          return progressed;
        }
        // Nothing taken now (SSH_AGAIN while a key exchange runs, or 0).
        if (rc <= 0) return progressed;
        consume(size_t(rc));
        progressed = true;
      }
      continue;
    }
    if (o.kind == Output::exit_status) {
      ssh_channel_request_send_exit_status(ch_, o.status);
    } else if (o.kind == Output::eof) {
      ssh_channel_send_eof(ch_);
    } else {
      ssh_channel_close(ch_);
      closed_local_ = true;
    }
    out_.pop_front();
  }
  return progressed;
}

void ChannelImpl::read_input() {
  char buf[kReadChunk];
  while (!paused_ && handler && !finished_) {
    int n = ssh_channel_read_nonblocking(ch_, buf, sizeof buf, 0);
    if (n <= 0) break;
    // The handler may pause, close or write on this channel.
    auto h = handler;
    if (!guarded([&] { return h->on_data(BytesView(buf, size_t(n))), true; }, false)) close();
  }
  // Nothing is done with input on the error stream.
  while (ssh_channel_read_nonblocking(ch_, buf, sizeof buf, 1) > 0) {
  }
}

bool ChannelImpl::service() {
  if (finished_) return false;
  if (!closed_local_) read_input();
  if (paused_ && ssh_channel_poll(ch_, 0) > kMaxHeldInput) {
    // The peer sent past its window.
    conn_.drop();
    return false;
  }
  if (handler && peer_eof && !eof_delivered_ && !paused_ && ssh_channel_poll(ch_, 0) <= 0) {
    eof_delivered_ = true;
    auto h = handler;
    if (!guarded([&] { return h->on_eof(), true; }, false)) close();
  }
  if (flush() && handler) {
    auto h = handler;
    if (!guarded([&] { return h->on_output_sent(), true; }, false)) close();
  }
  // Closed by the peer, or our close sent: the channel is done.
  return !peer_closed && !closed_local_;
}

void ChannelImpl::finish() {
  if (finished_) return;
  finished_ = true;
  out_.clear();
  queued_ = 0;
  if (handler) {
    auto h = std::move(handler);
    h->on_close();
  }
  if (ch_) {
    if (!closed_local_ && !conn_.dropped()) ssh_channel_close(ch_);
    ssh_remove_channel_callbacks(ch_, &callbacks_);
    ssh_channel_free(ch_);
    ch_ = nullptr;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (impl->stopped || !impl->acceptor.is_open()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      try {
        co_await impl->clock.sleep(0.1);
      } catch (...) {
        co_return;
      }
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(impl, std::move(socket));
    impl->connections.insert(conn);
    conn->start();
  }
}

}  // namespace

std::shared_ptr<Server> Server::listen(clock::Clock& clock, std::string_view endpoint,
                                       const HostKey& host_key, ServerOptions options,
                                       ServerCallbacks callbacks) {
  init_libssh();
  ListenEndpoint e = parse_listen_endpoint(endpoint);
  if (e.tls())
    throw ValueError("bad listening endpoint '" + std::string(endpoint) +
                     "': the SSH server listens on tcp only");
  auto impl = std::make_shared<Impl>(clock, clock.get_executor());
  impl->options = options;
  impl->callbacks = std::move(callbacks);
  impl->bind = ssh_bind_new();
  ssh_key key = ssh_key_dup(host_key.private_key.get());
  // The bind owns the key from here on.
  if (!key || ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK)
    throw ValueError("the host key cannot be used");
  impl->port = listen_tcp(impl->acceptor, e, endpoint);
  asio::co_spawn(clock.get_executor(), accept_loop(impl), [](std::exception_ptr) {});
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

uint16_t Server::port() const { return impl_->port; }

size_t Server::connections() const { return impl_->connections.size(); }

void Server::stop() {
  impl_->stopped = true;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  auto connections = impl_->connections;
  for (const auto& c : connections) c->drop();
  impl_->connections.clear();
}

}  // namespace platform::ssh
