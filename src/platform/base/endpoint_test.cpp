/*
 * Checks the endpoint parser with two tables: descriptions it must accept, with every resulting
 * field, and descriptions it must refuse, with part of the reason. Each row runs under a trace of
 * its text, so a failure names the row.
 */
#include "platform/base/endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/error.h"

namespace platform {
namespace {

using ::testing::HasSubstr;

// Covers both edges of the port range, 0 and 65535, and parameters in either order. In the source
// "\\:" is one backslash and a colon, so the parser sees an escaped colon and "/a\:b" comes out as
// "/a:b".
TEST(ListenEndpoint, AcceptedForms) {
  using K = ListenEndpoint::Kind;
  struct Case {
    std::string text;
    K kind;
    uint16_t port;
    std::string interface;
    std::optional<int> backlog;
    std::string key, cert;
  } cases[] = {
      {"tcp:3456", K::tcp, 3456, "", std::nullopt, "", ""},
      {"tcp:port=0", K::tcp, 0, "", std::nullopt, "", ""},
      {"tcp:80:interface=127.0.0.1:backlog=7", K::tcp, 80, "127.0.0.1", 7, "", ""},
      {"tcp:65535:interface=\\:\\:1", K::tcp, 65535, "::1", std::nullopt, "", ""},
      {"ssl:443:privateKey=k.pem:certKey=c.pem", K::ssl, 443, "", std::nullopt, "k.pem", "c.pem"},
      {"ssl:0:certKey=/a\\:b:privateKey=/k:interface=0.0.0.0", K::ssl, 0, "0.0.0.0", std::nullopt,
       "/k", "/a:b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ListenEndpoint e = parse_listen_endpoint(c.text);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.tls(), c.kind == K::ssl);
    EXPECT_EQ(e.port, c.port);
    EXPECT_EQ(e.interface, c.interface);
    EXPECT_EQ(e.backlog, c.backlog);
    EXPECT_EQ(e.private_key, c.key);
    EXPECT_EQ(e.cert_key, c.cert);
  }
}

// A privateKey on a tcp endpoint counts as an unknown parameter, while an ssl endpoint with only
// one of its two files fails after all fields are read.
TEST(ListenEndpoint, RefusedFormsNameTheDescription) {
  struct Case {
    std::string text, why;
  } cases[] = {
      {"", "neither tcp nor ssl"},
      {"3456", "neither tcp nor ssl"},
      {"unix:/tmp/s", "neither tcp nor ssl"},
      {"tcp", "no port"},
      {"tcp:", "not a number"},
      {"tcp:99999", "not a number"},
      {"tcp:-1", "not a number"},
      {"tcp:12ab", "not a number"},
      {"tcp:0:interface=localhost", "not an address"},
      {"tcp:0:interface=1.2.3.4:interface=1.2.3.4", "given twice"},
      {"tcp:0:backlog=0", "backlog"},
      {"tcp:0:backlog=x", "backlog"},
      {"tcp:0:frobnicate=1", "unknown parameter 'frobnicate'"},
      {"tcp:0:privateKey=k", "unknown parameter 'privateKey'"},
      {"tcp:0:interface", "not name=value"},
      {"ssl:443", "needs privateKey= and certKey="},
      {"ssl:443:privateKey=k.pem", "needs privateKey= and certKey="},
      {"ssl:443:privateKey=:certKey=c", "privateKey is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_listen_endpoint(c.text);
      // Reached only when the parser returned without throwing.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      // The message must quote the description exactly as given, not the split fields.
      EXPECT_THAT(e.message(), HasSubstr("'" + c.text + "'"));
      EXPECT_THAT(e.message(), HasSubstr(c.why));
    }
  }
}

}  // namespace
}  // namespace platform
