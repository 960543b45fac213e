// Resources that let a request through to the tree they guard only when
// its Authorization header passes a check, answering 401 otherwise. The
// check runs before anything of the guarded tree does, for every method
// and for a WebSocket handshake (which is then never upgraded). Guards
// fail closed: a check that throws refuses.
//
//   root->put_child("private", std::make_shared<Guard>(tree, check, "scheme", "realm"));
//   root->put_child("v1", std::make_shared<BearerGuard>(v1, [&] { return read_token(); }));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/web/resource.h"

namespace platform::web {

// Resources below a guard reach the guarded tree's children through it.
class GuardBase : public Resource {
 public:
  explicit GuardBase(std::shared_ptr<Resource> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<std::shared_ptr<Resource>> get_child(std::string_view name,
                                                              SiteRequest& req) override;
  bool is_leaf() const override { return inner_->is_leaf(); }
  boost::asio::awaitable<RenderResult> render(SiteRequest& req) override;

 protected:
  // Whether the request may pass; exceptions refuse.
  virtual bool authorized(const Request& req) const = 0;
  // The answer to a refused request.
  virtual std::shared_ptr<Resource> refusal() const = 0;

 private:
  bool passes(const Request& req) const;
  std::shared_ptr<Resource> inner_;
};

// Authorization: "<scheme> <credentials>". The first word, compared in
// lower case with the scheme in lower case, must be the scheme; the rest
// after the first blank goes to `check`. A refusal is 401 with
// WWW-Authenticate: <scheme> realm="<realm>" and a short body.
class Guard final : public GuardBase {
 public:
  using Check = std::function<bool(std::string_view credentials)>;
  Guard(std::shared_ptr<Resource> inner, Check check, std::string scheme, std::string realm);

 private:
  bool authorized(const Request& req) const override;
  std::shared_ptr<Resource> refusal() const override { return refusal_; }

  Check check_;
  std::string scheme_;
  std::shared_ptr<Resource> refusal_;
};

// Exactly one Authorization header, equal to "Bearer " and the current
// token (asked for on every request, compared in constant time). An empty
// token refuses. A refusal is 401 with an empty body.
class BearerGuard final : public GuardBase {
 public:
  using TokenSource = std::function<std::string()>;
  BearerGuard(std::shared_ptr<Resource> inner, TokenSource current_token);

 private:
  bool authorized(const Request& req) const override;
  std::shared_ptr<Resource> refusal() const override;

  TokenSource current_token_;
};

// Whether `presented` equals `current`, in time that depends only on their
// lengths; false when `current` is empty.
bool token_matches(std::string_view presented, std::string_view current);

}  // namespace platform::web
