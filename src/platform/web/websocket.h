// WebSocket endpoints inside the resource tree: a request for a
// WebSocketResource is upgraded on its own connection (plain or TLS) and
// becomes a session.
//
//   auto ws = std::make_shared<WebSocketResource>(clock, [](std::shared_ptr<WebSocketSession> s) {
//     s->on_message = [w = std::weak_ptr(s)](std::string text) {
//       if (auto s = w.lock()) s->close(4000, "Unexpected incoming message");
//     };
//     s->send_text("hello");
//   }, "wendle-folder");
//   tree->put_child("status", ws);
//
// A session has one writer: messages go out in the order sent, from a
// queue. A client that does not read lets the queue grow; once it holds
// more than max_queued bytes the session is closed with 1008 and its queue
// dropped (the connection is broken off if the close cannot go out within
// a second), while other sessions go on. An incoming message longer than
// max_message closes the session with 1009.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/clock/one_shot.h"
#include "platform/web/resource.h"

namespace platform::web {

struct WebSocketOptions {
  size_t max_queued = 4 << 20;
  size_t max_message = 1 << 20;
  // The Server header of the handshake's answer; none when empty.
  std::string server_name;
};

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  // `on_open` is called with the session once its handshake is done.
  WebSocketSession(clock::Clock& clock, WebSocketOptions options,
                   std::function<void(std::shared_ptr<WebSocketSession>)> on_open);

  // Queues a text message. From a thread other than the loop's it is
  // posted to the loop first. Dropped once the session is closing.
  void send_text(std::string text);
  // Starts the closing handshake (1000 for a normal close, 4000 to 4999
  // for the application's own reasons). Thread-safe like send_text.
  void close(int code, std::string reason);

  // Each text (or binary) message received, on the loop.
  std::function<void(std::string message)> on_message;
  // Once, when the session has ended: the code and reason of the close
  // (1006 when the connection broke without one).
  std::function<void(int code, std::string reason)> on_close;

  bool is_open() const { return open_ && !closing_ && !ended_; }
  // Bytes queued and being written.
  size_t queued() const { return queued_; }
  const WebSocketOptions& options() const { return options_; }

  // --- the connection's side ---
  struct Outgoing {
    enum Kind { text, close, end } kind = end;
    std::string data;
    int code = 0;
  };
  // The next thing to write; `end` once nothing more will be.
  boost::asio::awaitable<Outgoing> next_outgoing();
  // A message was written.
  void written(size_t bytes);
  void opened(std::function<void()> abort);
  void received(std::string message);
  // The session ended; the peer's close code and reason, if it sent one.
  void ended(std::optional<int> code, std::string reason);

 private:
  bool on_loop() const { return std::this_thread::get_id() == loop_thread_; }
  void wake();

  clock::Clock& clock_;
  WebSocketOptions options_;
  std::function<void(std::shared_ptr<WebSocketSession>)> on_open_;
  std::thread::id loop_thread_;
  std::function<void()> abort_;
  bool open_ = false, closing_ = false, close_taken_ = false, ended_ = false;
  int close_code_ = 0;
  std::string close_reason_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  std::optional<clock::OneShot<void>> wake_;
  clock::DelayedCall break_off_;
};

// Upgrades GET requests with a WebSocket handshake; any other request is
// answered 400. `on_open` gets each session once its handshake is done.
class WebSocketResource : public Resource {
 public:
  using OnOpen = std::function<void(std::shared_ptr<WebSocketSession>)>;
  WebSocketResource(clock::Clock& clock, OnOpen on_open, WebSocketOptions options = {});

  bool is_leaf() const override { return true; }
  boost::asio::awaitable<RenderResult> render(SiteRequest& req) override;

  // Whether the request asks for a WebSocket upgrade.
  static bool is_handshake(const Request& req);

 private:
  clock::Clock& clock_;
  OnOpen on_open_;
  WebSocketOptions options_;
};

}  // namespace platform::web
