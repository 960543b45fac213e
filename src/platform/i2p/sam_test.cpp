#include "platform/i2p/sam.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/tor/test_daemons.h"

namespace platform::i2p {
namespace {

namespace asio = boost::asio;
using tor::testing::ScriptedServer;

// Runs `op` on `io` until it ends; rethrows its failure.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> value;
  std::exception_ptr failure;
  auto wrapped = [](asio::awaitable<T> o) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(o);
  };
  asio::co_spawn(io, wrapped(std::move(op)), [&](std::exception_ptr e, std::optional<T> v) {
    failure = e;
    value = std::move(v);
    io.stop();
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

TEST(SamReplies, SplitIntoVerbAndFields) {
  SamReply r = parse_sam_reply("HELLO REPLY RESULT=I2P_ERROR MESSAGE=\"no session\"");
  EXPECT_EQ(r.verb, "HELLO REPLY");
  EXPECT_EQ(r.fields["RESULT"], "I2P_ERROR");
  EXPECT_EQ(r.fields["MESSAGE"], "no session");
}

TEST(SamDestinations, HostNameIsTheBase32OfTheHashOfTheDestination) {
  // "AAAA" decodes to three zero bytes (value from python3 hashlib and base64).
  EXPECT_EQ(b32_host_of("AAAA"), "ocpibseeq6rechq64tp3t4rkqykjfuqmi5srkdampffl24hycr6a.b32.i2p");
  EXPECT_THROW(b32_host_of("AA*A"), ValueError);
  EXPECT_THROW(b32_host_of(""), ValueError);
}

TEST(SamBridge, ARefusalCarriesTheResultAndMessage) {
  asio::io_context io;
  clock::RealClock clock(io.get_executor());
  ScriptedServer server(io, {"HELLO REPLY RESULT=NOVERSION MESSAGE=\"too old\"\n"});
  try {
    run(io, SamConnection::connect(clock, server.endpoint(), 10));
    FAIL() << "no failure";
  } catch (const SamError& e) {
    EXPECT_NE(e.message().find("NOVERSION (too old)"), std::string::npos) << e.message();
  }
  EXPECT_EQ(server.received().at(0), "HELLO VERSION MIN=3.1 MAX=3.1");
}

TEST(SamBridge, ABridgeThatStopsAnsweringFailsAtTheDeadline) {
  asio::io_context io;
  clock::ManualClock clock(io.get_executor());
  ScriptedServer server(io, {"HELLO REPLY RESULT=OK VERSION=3.1\n"});  // then silence
  bool done = false;
  std::exception_ptr failure;
  auto op = [&]() -> asio::awaitable<void> {
    SamConnection sam = co_await SamConnection::connect(clock, server.endpoint(), 45);
    co_await sam.dest_generate();
  };
  asio::co_spawn(io, op(), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  for (int i = 0; i < 40 && server.received().size() < 2; ++i) {
    clock::run_until_idle(io);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server.received().size(), 2u);
  EXPECT_FALSE(done);
  clock.advance(45);
  for (int i = 0; i < 40 && !done; ++i) {
    clock::run_until_idle(io);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(done);
  EXPECT_THROW(std::rethrow_exception(failure), tor::DaemonTimeoutError);
}

TEST(SamBridge, RealI2pdGeneratesDestinations) {
  const auto& daemon = tor::testing::I2pdDaemon::shared();
  asio::io_context io;
  clock::RealClock clock(io.get_executor());
  auto op = [&]() -> asio::awaitable<std::pair<Destination, Destination>> {
    SamConnection sam = co_await SamConnection::connect(clock, daemon.sam_endpoint, 30);
    EXPECT_EQ(sam.version(), "3.1");
    Destination a = co_await sam.dest_generate();
    Destination b = co_await sam.dest_generate();
    co_return std::make_pair(a, b);
  };
  auto [a, b] = run(io, op());
  EXPECT_NE(a.pub, b.pub);
  EXPECT_GT(a.priv.size(), a.pub.size());
  EXPECT_EQ(a.b32_host().size(), 52u + 8u);
  EXPECT_TRUE(a.b32_host().ends_with(".b32.i2p"));
}

}  // namespace
}  // namespace platform::i2p
