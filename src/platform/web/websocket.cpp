/*
 * Answers WebSocket handshakes and keeps the state of each session between the application and the
 * connection that carries it. render attaches a new session to a 101 response; the connection's
 * side then calls opened, takes what to write from next_outgoing, confirms it with written, and
 * finishes with ended. Session state is changed on the loop thread only: send_text and close post
 * themselves there when called from elsewhere. The flags closing_ and ended_ are never reset, so a
 * session is used once.
 */
#include "platform/web/websocket.h"

#include <boost/asio/post.hpp>

namespace platform::web {

namespace asio = boost::asio;

namespace {
// How long a closing session waits for its close to go out and be
// answered before the connection is broken off.
constexpr double kCloseGrace = 2;

// The list is split at commas and compared without regard to case: "keep-alive, Upgrade" holds
// "upgrade", while a longer word that merely contains the token does not match.
bool has_token(std::string_view list, std::string_view token) {
  for (;;) {
    size_t comma = list.find(',');
    if (iequals(trim_blanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}
}  // namespace

// The constructing thread is taken to be the loop's, so a session must be created on the loop.
WebSocketSession::WebSocketSession(clock::Clock& clock, WebSocketOptions options,
                                   std::function<void(std::shared_ptr<WebSocketSession>)> on_open)
    : clock_(clock),
      options_(std::move(options)),
      on_open_(std::move(on_open)),
      loop_thread_(std::this_thread::get_id()) {}

void WebSocketSession::send_text(std::string text) {
  if (!on_loop()) {
    asio::post(clock_.get_executor(),
               [self = shared_from_this(), text = std::move(text)]() mutable {
                 self->send_text(std::move(text));
               });
    return;
  }
  if (closing_ || ended_) return;
  // queued_ still counts a message handed to the writer until written is called. With the default
  // bound of 4 MiB, 64 unwritten messages of 64 KiB just fit and the next one closes the session.
  if (queued_ + text.size() > options_.max_queued) {
    // The client does not read: its queue goes, so that it holds no more
    // than the bound, and the session closes.
    for (const std::string& m : queue_) queued_ -= m.size();
    queue_.clear();
    close(1008, "the client does not read its messages");
    return;
  }
  queued_ += text.size();
  queue_.push_back(std::move(text));
  wake();
}

void WebSocketSession::close(int code, std::string reason) {
  if (!on_loop()) {
    asio::post(clock_.get_executor(),
               [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
                 self->close(code, std::move(reason));
               });
    return;
  }
  if (closing_ || ended_) return;
  closing_ = true;
  close_code_ = code;
  close_reason_ = std::move(reason);
  wake();
  // The timer holds only a weak pointer, so that a pending call does not keep a finished session
  // alive.
  break_off_ = clock_.call_later(kCloseGrace, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && !self->ended_ && self->abort_) self->abort_();
  });
}

void WebSocketSession::wake() {
  if (wake_ && !wake_->fired()) wake_->fire();
}

asio::awaitable<WebSocketSession::Outgoing> WebSocketSession::next_outgoing() {
  for (;;) {
    if (ended_) co_return Outgoing{};
    // What was queued before a close still goes first.
    if (!queue_.empty()) {
      Outgoing out{Outgoing::text, std::move(queue_.front()), 0};
      queue_.pop_front();
      co_return out;
    }
    if (closing_) {
      if (close_taken_) co_return Outgoing{};
      close_taken_ = true;
      co_return Outgoing{Outgoing::close, close_reason_, close_code_};
    }
    // A fresh event is made for each wait, as one fires only once. Nothing suspends between the
    // checks above and this point, so no send or close on the loop can slip in unnoticed.
    wake_.emplace();
    co_await wake_->when_fired();
  }
}

void WebSocketSession::written(size_t bytes) { queued_ -= std::min(queued_, bytes); }

void WebSocketSession::opened(std::function<void()> abort) {
  abort_ = std::move(abort);
  // Set before the callback, so that on_open already sees an open session.
  open_ = true;
  if (on_open_) on_open_(shared_from_this());
}

void WebSocketSession::received(std::string message) {
  if (on_message && !ended_ && !closing_) on_message(std::move(message));
}

void WebSocketSession::ended(std::optional<int> code, std::string reason) {
  if (ended_) return;
  ended_ = true;
  break_off_.cancel();
  queue_.clear();
  queued_ = 0;
  abort_ = nullptr;
  wake();
  // A close begun on this side reports its own code, whatever the peer answered; otherwise the
  // peer's code counts, or 1006 without one.
  int c = closing_ ? close_code_ : code.value_or(1006);
  std::string r = closing_ ? close_reason_ : code ? std::move(reason) : std::string();
  // The handlers are taken out of the session, which lets go of whatever they captured.
  auto notify = std::move(on_close);
  on_message = nullptr;
  if (notify && open_) notify(c, std::move(r));
}

WebSocketResource::WebSocketResource(clock::Clock& clock, OnOpen on_open, WebSocketOptions options)
    : clock_(clock), on_open_(std::move(on_open)), options_(std::move(options)) {}

bool WebSocketResource::is_handshake(const Request& req) {
  auto upgrade = req.headers.get("Upgrade");
  auto connection = req.headers.get("Connection");
  return req.method == "GET" && upgrade && has_token(*upgrade, "websocket") && connection &&
         has_token(*connection, "upgrade") && req.headers.contains("Sec-WebSocket-Key") &&
         req.headers.get("Sec-WebSocket-Version") == "13";
}

asio::awaitable<RenderResult> WebSocketResource::render(SiteRequest& req) {
  if (!is_handshake(req.http))
    co_return Response::with_body(400, "text/plain; charset=utf-8",
                                  Bytes("This is a WebSocket endpoint."));
  Response res = Response::empty(101);
  res.websocket = std::make_shared<WebSocketSession>(clock_, options_, on_open_);
  if (!options_.server_name.empty()) res.headers.add("Server", options_.server_name);
  co_return res;
}

}  // namespace platform::web
