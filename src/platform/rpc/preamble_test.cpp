/*
 * Checks which answer each request gets, feeding the client's own preamble to the server's side so
 * that the two must agree.
 */
#include "platform/rpc/preamble.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::rpc::detail {
namespace {

constexpr std::string_view kTub = "q3dmjhkl6ezrdxmvo7sxtwkz4mwe2dbn";

TEST(Preamble, OnlyTheCanonicalTubIdSwitches) {
  struct Case {
    std::string request;
    std::string_view answer;
  };
  // The same id in capitals: unlike parse_furl, the preamble does not lower tub ids, so this gets
  // 404.
  const std::string upper = "Q3DMJHKL6EZRDXMVO7SXTWKZ4MWE2DBN";
  const Case cases[] = {
      {client_preamble(kTub), kSwitching},
      {client_preamble(upper), kNotFound},
      {client_preamble("q3dmjhkl6ezrdxmvo7sxtwkz4mwe2dbN"), kNotFound},
      {client_preamble("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), kNotFound},
      // Header names are not case-sensitive; the upgrade token is.
      {"GET /id/" + std::string(kTub) + " HTTP/1.1\r\nupgrade: TLS/1.3, QRPC/1\r\n\r\n",
       kSwitching},
      {"GET /id/" + std::string(kTub) + " HTTP/1.1\r\nUpgrade: tls/1.3, qrpc/1\r\n\r\n",
       kBadRequest},
      {client_preamble(kTub) + "x", kBadRequest},
  };
  // Every request is answered as the tub kTub; a failure prints the request that caused it.
  for (const auto& c : cases) EXPECT_EQ(answer_preamble(c.request, kTub), c.answer) << c.request;
}

}  // namespace
}  // namespace platform::rpc::detail
