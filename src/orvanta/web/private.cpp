/*
 * Puts a token check in front of a small resource tree and streams structured log messages to
 * WebSocket clients below it. The guard passes the presented credentials to the checker, and a
 * request let through reaches logs/v1, where each new session adds a destination of its own to the
 * logger. Messages then go from the logger through that destination to the session, until the
 * close callback removes it. The logger is held by plain pointer, so it must outlive the resource
 * and its sessions.
 */
#include "orvanta/web/private.h"

#include <memory>

#include "platform/structlog/json.h"
#include "platform/structlog/logger.h"
#include "platform/web/guard.h"
#include "platform/web/http.h"
#include "platform/web/websocket.h"

namespace orvanta::web {

namespace slog = platform::structlog;
namespace pweb = platform::web;

// Asks the token source at each call, so a changed token counts from the next request on. Blanks
// are trimmed from the current token only; the proposed one is compared as it came.
bool TokenChecker::request_avatar_id(const Token& credentials) const {
  std::string current;
  try {
    current = get_auth_token_();
  } catch (...) {
    return false;  // an unreadable token file lets nobody in
  }
  return pweb::token_matches(credentials.proposed_token, pweb::trim_blanks(current));
}

namespace {

// Sends each logged message on one WebSocket session.
class WebSocketDestination final : public slog::Destination {
 public:
  // Weak, because the logger owns the destination: a strong pointer would keep a session alive for
  // as long as it is registered.
  explicit WebSocketDestination(std::weak_ptr<pweb::WebSocketSession> session)
      : session_(std::move(session)) {}
  void write(const slog::MessagePtr& message) override {
    // A message that comes after the session has gone is dropped. The lenient mode lets text that
    // is not valid UTF-8 through, a byte 0xff going out as an escaped \xff.
    if (auto s = session_.lock()) s->send_text(slog::dumps(*message, slog::kLenient));
  }

 private:
  std::weak_ptr<pweb::WebSocketSession> session_;
};

}  // namespace

std::shared_ptr<pweb::Resource> create_log_stream_resource(platform::clock::Clock& clock,
                                                           slog::Logger* logger) {
  slog::Logger* log = logger ? logger : &slog::Logger::global();
  return std::make_shared<pweb::WebSocketResource>(
      clock, [log](std::shared_ptr<pweb::WebSocketSession> session) {
        // The id must exist before on_close is set, since that callback captures it by value to
        // remove exactly this session's destination.
        slog::DestinationId id =
            log->add_destination(std::make_shared<WebSocketDestination>(session));
        // Incoming messages mean nothing here; the destination goes when the
        // session ends, also when a client that stopped reading is cut off.
        session->on_message = [](std::string) {};
        session->on_close = [log, id](int, std::string) { log->remove_destination(id); };
      });
}

std::shared_ptr<pweb::Resource> create_private_tree(std::function<std::string()> get_auth_token,
                                                    platform::clock::Clock& clock,
                                                    slog::Logger* logger) {
  auto tree = std::make_shared<pweb::Resource>();
  auto logs = std::make_shared<pweb::Resource>();
  logs->put_child("v1", create_log_stream_resource(clock, logger));
  tree->put_child("logs", logs);

  // Shared, so that copies of the callback below use one checker and keep it alive as long as the
  // guard needs it.
  auto checker = std::make_shared<TokenChecker>(std::move(get_auth_token));
  PrivateRealm realm(tree);
  return std::make_shared<pweb::Guard>(
      realm.request_avatar(),
      [checker](std::string_view credentials) {
        return checker->request_avatar_id(TokenCredentialFactory{}.decode(credentials));
      },
      std::string(SCHEME), std::string(SCHEME));
}

}  // namespace orvanta::web
