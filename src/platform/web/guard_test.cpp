/*
 * Serves two guarded trees over loopback, one behind Guard and one behind BearerGuard, and
 * requests them with curl. Each case stores its own value in the fixture's `token`, which both
 * guards read through one shared lambda at request time, so the server is set up once per test and
 * never rebuilt between cases. The replies are judged as raw text: status line, challenge header
 * and body. token_matches is also tested directly, without a server.
 */
#include "platform/web/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/error.h"
#include "platform/web/test_support.h"

namespace platform::web {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class GuardTest : public ::testing::Test, public testing::SiteOnLoopback {
 protected:
  void SetUp() override {
    // Each guarded tree answers at its top and at its child "x".
    auto tree = [] {
      auto inner = std::make_shared<Resource>();
      auto x = std::make_shared<Resource>();
      // The handler echoes the path, so a body with "inside" in it proves that the request got
      // past the guard and reached the right node.
      for (auto* r : {inner.get(), x.get()})
        for (std::string m : {"GET", "POST", "DELETE"})
          r->handle(m, [](SiteRequest& req) -> asio::awaitable<RenderResult> {
            co_return "inside " + req.path;
          });
      inner->put_child("x", x);
      return inner;
    };
    // Captures `this`, not the token, so that a change to `token` counts from the next request on.
    // The value "FAIL" makes the source throw, which drives the refusal on an exception through
    // both guards.
    auto current = [this] {
      if (token == "FAIL") throw OSError(ENOENT, "api_auth_token");
      return token;
    };
    // The scheme is given in mixed case while the cases send "quarn-vesk" and "QUARN-vesk":
    // matching ignores case, but the challenge must show the spelling given here.
    root->put_child("private", std::make_shared<Guard>(
                                   tree(),
                                   [current](std::string_view credentials) {
                                     return token_matches(credentials, current());
                                   },
                                   "Quarn-Vesk", "quarn-vesk"));
    root->put_child("v1", std::make_shared<BearerGuard>(tree(), current));
    listen();
  }
  std::string token = "right";
};

TEST_F(GuardTest, OnlyTheSchemeAndTheCurrentTokenPass) {
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    std::string token;
    int status;
  } cases[] = {
      {"GET", "/private/x", {}, "right", 401},
      {"GET", "/private/x", {"Authorization: Basic right"}, "right", 401},
      {"GET", "/private/x", {"Authorization: quarn-vesk right"}, "right", 200},
      {"POST", "/private", {"Authorization: QUARN-vesk right"}, "right", 200},
      {"GET", "/private/x", {"Authorization: quarn-vesk wrong"}, "right", 401},
      {"GET", "/private/x", {"Authorization: quarn-vesk"}, "right", 401},
      {"GET", "/private/x", {"Authorization: quarn-vesk right"}, "FAIL", 401},
      {"GET", "/private/x", {"Authorization: quarn-vesk "}, "", 401},
      {"DELETE", "/private/x", {}, "right", 401},
      {"POST", "/private", {}, "right", 401},
      {"GET", "/v1/x", {}, "right", 401},
      {"GET", "/v1/x", {"Authorization: Bearer right"}, "right", 200},
      {"DELETE", "/v1", {"Authorization: Bearer right"}, "right", 200},
      {"GET", "/v1/x", {"Authorization: bearer right"}, "right", 401},
      {"GET",
       "/v1/x",
       {"Authorization: Bearer right", "Authorization: Bearer right"},
       "right",
       401},
      {"GET", "/v1/x", {"Authorization: Bearer wrong"}, "right", 401},
      {"GET", "/v1/x", {"Authorization: Bearer righ"}, "right", 401},
      {"GET", "/v1/x", {"Authorization: Bearer "}, "", 401},
      {"GET", "/v1/x", {"Authorization: Bearer right"}, "FAIL", 401},
      {"POST", "/v1/x", {}, "right", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + (c.headers.empty() ? "-" : c.headers[0]) +
                 " token " + c.token);
    token = c.token;
    // With -i curl prints the response head before the body, so the output begins with the status
    // line checked below.
    std::vector<std::string> args = {"-i", "-X", c.method};
    for (const auto& h : c.headers) args.insert(args.end(), {"-H", h});
    args.push_back(base + c.path);
    auto [rc, out] = curl(args);
    EXPECT_THAT(out, StartsWith("HTTP/1.1 " + std::to_string(c.status)));
    if (c.status == 200) {
      // The blank line ends the headers, so this pins "inside" to the very start of the body.
      EXPECT_THAT(out, HasSubstr("\r\n\r\ninside " + c.path));
    } else if (c.path.starts_with("/private")) {
      EXPECT_THAT(out, HasSubstr("WWW-Authenticate: Quarn-Vesk realm=\"quarn-vesk\"\r\n"));
      EXPECT_THAT(out, HasSubstr("\r\n\r\nUnauthorized"));
    } else {
      EXPECT_THAT(out, HasSubstr("Content-Length: 0\r\n"));
      EXPECT_THAT(out, Not(HasSubstr("inside")));
    }
  }
}

// Covers a difference in the last byte, a proper prefix, and two empty strings, which are equal
// and must still not match.
TEST(TokenMatches, EqualNonEmptyTokensOnly) {
  EXPECT_TRUE(token_matches("abc", "abc"));
  EXPECT_FALSE(token_matches("abd", "abc"));
  EXPECT_FALSE(token_matches("ab", "abc"));
  EXPECT_FALSE(token_matches("", ""));
}

}  // namespace
}  // namespace platform::web
