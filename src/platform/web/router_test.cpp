/*
 * Table-driven checks of route matching and of the two base64 forms. Each test runs its rows
 * through one loop, and the router rows share a single route table, so a miss must be told apart
 * with every route registered.
 */
#include "platform/web/router.h"

#include <gtest/gtest.h>

#include "platform/base/error.h"
#include "platform/web/base64.h"

namespace platform::web {
namespace {

TEST(Router, MatchesByPathThenMethod) {
  Router<std::string> r;
  // This predicate accepts an empty string, since nothing is found and npos equals npos; the
  // refusal of "/v1/thing/" therefore has to come from the router itself.
  r.add_matcher("n",
                [](std::string_view s) { return s.find_first_not_of("0123456789") == s.npos; });
  r.add("GET", "/v1/thing/{n}", "get thing");
  r.add("PATCH", "/v1/thing/{n}", "patch thing");
  r.add("GET", "/v1/thing/{n}/{word}", "get sub");
  r.add("GET", "/v1/list", "list");

  struct Case {
    const char* method;
    const char* path;
    // A string names the expected handler; method_not_allowed needs a path that some route matches
    // under another method.
    std::variant<std::string, RouteMiss> expected;
  } cases[] = {
      {"GET", "/v1/thing/12", "get thing"},
      {"PATCH", "/v1/thing/12", "patch thing"},
      {"GET", "/v1/thing/%31%32", "get thing"},  // decoded before matching
      {"DELETE", "/v1/thing/12", RouteMiss::method_not_allowed},
      {"GET", "/v1/thing/x1", RouteMiss::not_found},  // the matcher refuses it
      {"GET", "/v1/thing/", RouteMiss::not_found},    // empty segment
      {"GET", "/v1/thing/1/a", "get sub"},
      {"GET", "/v1/list/", RouteMiss::not_found},
      {"GET", "/v1/list%", RouteMiss::not_found},  // broken escape
      {"GET", "v1/list", RouteMiss::not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = r.match(c.method, c.path);
    if (auto* want = std::get_if<std::string>(&c.expected)) {
      auto* got = std::get_if<Router<std::string>::Match>(&m);
      // ASSERT leaves the test here, so the null pointer is never dereferenced below.
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got->handler, *want);
    } else {
      ASSERT_TRUE(std::holds_alternative<RouteMiss>(m));
      EXPECT_EQ(std::get<RouteMiss>(m), std::get<RouteMiss>(c.expected));
    }
  }
  auto m = std::get<Router<std::string>::Match>(r.match("GET", "/v1/thing/7/abc"));
  EXPECT_EQ(m.params.at("n"), "7");
  EXPECT_EQ(m.params.at("word"), "abc");
}

TEST(Base64, RoundTripsAndRefusesWhatIsNotCanonical) {
  struct Case {
    // The last row's bytes split into the six-bit values 62, 63, 62, 63, the two digits on which
    // the alphabets differ.
    std::string raw, standard, urlsafe;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(Bytes(c.raw)), c.standard);
    EXPECT_EQ(base64_decode(c.standard), Bytes(c.raw));
    EXPECT_EQ(base64url_encode_unpadded(Bytes(c.raw)), c.urlsafe);
    EXPECT_EQ(base64url_decode_unpadded(c.urlsafe), Bytes(c.raw));
  }
  // "Zh==" leaves non-zero spare bits after the byte "f", whose one accepted spelling is "Zg==".
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Z===", "Zm9v!A==", "-_-_", "Zm 9v", "Zg==Zg=="})
    EXPECT_THROW(base64_decode(bad), ValueError) << bad;
  // A lone "Z" carries six bits, too few for a byte.
  for (const char* bad : {"Zg==", "+/+/", "Z", "Zh"})
    EXPECT_THROW(base64url_decode_unpadded(bad), ValueError) << bad;
}

}  // namespace
}  // namespace platform::web
