/*
 * Puts an authorization check in front of another resource. GuardBase asks the derived class's
 * authorized() on child lookup and on rendering, then either passes the call to the inner resource
 * or answers with the refusal resource, which gives 401. Guard hands the credentials of one scheme
 * to a callback, while BearerGuard compares the header with a current token.
 */
#include "platform/web/guard.h"

#include <openssl/crypto.h>

namespace platform::web {

namespace asio = boost::asio;

namespace {

// 401 for every method, with a challenge header when there is one.
class Refusal final : public Resource {
 public:
  Refusal(std::string challenge, std::string body)
      : challenge_(std::move(challenge)), body_(std::move(body)) {}
  bool is_leaf() const override { return true; }
  asio::awaitable<RenderResult> render(SiteRequest&) override {
    Response res = body_.empty()
                       ? Response::empty(401)
                       : Response::with_body(401, "text/plain; charset=utf-8", Bytes(body_));
    if (!challenge_.empty()) res.headers.add("WWW-Authenticate", challenge_);
    co_return res;
  }

 private:
  std::string challenge_;
  std::string body_;
};

}  // namespace

bool token_matches(std::string_view presented, std::string_view current) {
  if (current.empty() || presented.size() != current.size()) return false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ. It reads the given length from
  // both sides, so the sizes must be equal before it is called.
  return CRYPTO_memcmp(presented.data(), current.data(), current.size()) == 0;
}

// An exception from the check or the token source counts as a refusal, so a failing check does not
// let the request through.
bool GuardBase::passes(const Request& req) const {
  try {
    return authorized(req);
  } catch (...) {
    return false;
  }
}

asio::awaitable<std::shared_ptr<Resource>> GuardBase::get_child(std::string_view name,
                                                                SiteRequest& req) {
  if (!passes(req.http)) co_return refusal();
  // The child is returned as it is, without a guard around it, so this check is not repeated for
  // lookups below it.
  if (auto child = inner_->static_child(name)) co_return child;
  co_return co_await inner_->get_child(name, req);
}

asio::awaitable<RenderResult> GuardBase::render(SiteRequest& req) {
  if (!passes(req.http)) co_return refusal();
  co_return co_await inner_->render(req);
}

Guard::Guard(std::shared_ptr<Resource> inner, Check check, std::string scheme, std::string realm)
    : GuardBase(std::move(inner)), check_(std::move(check)), scheme_(ascii_lower(scheme)) {
  // Quotes and backslashes are escaped so that the realm stays one quoted string: a"b is sent as
  // "a\"b".
  std::string quoted;
  for (char c : realm) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  refusal_ = std::make_shared<Refusal>(scheme + " realm=\"" + quoted + "\"", "Unauthorized");
}

bool Guard::authorized(const Request& req) const {
  auto header = req.headers.get("Authorization");
  if (!header) return false;
  std::string_view value = *header;
  size_t blank = value.find(' ');
  if (blank == std::string_view::npos || ascii_lower(value.substr(0, blank)) != scheme_)
    return false;
  return check_(value.substr(blank + 1));
}

BearerGuard::BearerGuard(std::shared_ptr<Resource> inner, TokenSource current_token)
    : GuardBase(std::move(inner)), current_token_(std::move(current_token)) {}

bool BearerGuard::authorized(const Request& req) const {
  auto all = req.headers.get_all("Authorization");
  if (all.size() != 1) return false;
  std::string token = current_token_();
  // The emptiness test is needed here because "Bearer " plus an empty token is not empty, and
  // token_matches would accept a header of just that. Unlike in Guard, the scheme must match in
  // case too.
  return !token.empty() && token_matches(all.front(), "Bearer " + token);
}

std::shared_ptr<Resource> BearerGuard::refusal() const {
  static const auto refused = std::make_shared<Refusal>("", "");
  return refused;
}

}  // namespace platform::web
