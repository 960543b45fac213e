// The token-guarded tree under /private/: every request there must carry
//   Authorization: quarn-vesk <api token>
// where the token is read anew for each request (a restart writes a new
// one). Below it, /private/logs/v1 is a WebSocket on which every
// structured-log message arrives as one JSON text message while it is open.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/web/resource.h"

namespace platform::clock {
class Clock;
}
namespace platform::structlog {
class Logger;
}

namespace orvanta::web {

inline constexpr std::string_view SCHEME = "quarn-vesk";

// A presented credential: the proposed token bytes.
struct Token {
  std::string proposed_token;
};

// Whether a presented token equals the current one, compared in constant
// time. A token source that fails, or gives an empty token, refuses.
class TokenChecker {
 public:
  explicit TokenChecker(std::function<std::string()> get_auth_token)
      : get_auth_token_(std::move(get_auth_token)) {}
  bool request_avatar_id(const Token& credentials) const;

 private:
  std::function<std::string()> get_auth_token_;
};

// Parses the credentials of an Authorization header of scheme "quarn-vesk".
struct TokenCredentialFactory {
  static constexpr std::string_view scheme = SCHEME;
  Token decode(std::string_view response) const { return Token{std::string(response)}; }
};

// Hands out the unguarded tree once the checker let the request through.
class PrivateRealm {
 public:
  explicit PrivateRealm(std::shared_ptr<platform::web::Resource> tree) : tree_(std::move(tree)) {}
  std::shared_ptr<platform::web::Resource> request_avatar() const { return tree_; }

 private:
  std::shared_ptr<platform::web::Resource> tree_;
};

// The resource under /private/logs/v1; `logger` is the structured log that
// open connections follow (the process's own by default).
std::shared_ptr<platform::web::Resource> create_log_stream_resource(
    platform::clock::Clock& clock, platform::structlog::Logger* logger = nullptr);

// The guard resource of the private tree.
std::shared_ptr<platform::web::Resource> create_private_tree(
    std::function<std::string()> get_auth_token, platform::clock::Clock& clock,
    platform::structlog::Logger* logger = nullptr);

}  // namespace orvanta::web
