/*
 * Exercises SAM reply parsing, destination host names and bridge conversations, the latter against
 * a scripted server and against a real i2pd. Each bridge test owns an io_context and drives its
 * coroutines from the test's own thread, mostly through run(), which turns a coroutine into a
 * blocking call that returns its value or rethrows. Tests that must look at an unfinished
 * operation spawn it themselves and step the context by hand. The io_context is declared before
 * the clock, server and connections that use it, so it is destroyed after them.
 */
#include "platform/i2p/sam.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <thread>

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
  // Asio passes a default-constructed result to the completion handler on failure, and
  // SamConnection has no default constructor. Wrapping the result in an optional lets run() serve
  // such types too.
  auto wrapped = [](asio::awaitable<T> o) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(o);
  };
  asio::co_spawn(io, wrapped(std::move(op)), [&](std::exception_ptr e, std::optional<T> v) {
    failure = e;
    value = std::move(v);
    // Ends io.run() even when other work, such as a server still waiting to read, would keep it
    // going.
    io.stop();
  });
  // An earlier run() on the same context left it stopped, and run() on a stopped context returns
  // at once.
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
  // '*' is outside the alphabet, and the empty text is refused as well rather than hashed as zero
  // bytes.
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
    // The message joins RESULT with MESSAGE in parentheses, the field's quotes removed.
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
  // The closure has a name because the coroutine reads its captures through it after each
  // suspension, so it must outlive the coroutine.
  auto op = [&]() -> asio::awaitable<void> {
    SamConnection sam = co_await SamConnection::connect(clock, server.endpoint(), 45);
    co_await sam.dest_generate();
  };
  asio::co_spawn(io, op(), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  // The clock is manual but the sockets are real, so the loop polls for up to 40 times 5 ms until
  // the server has both HELLO and the DEST command. Advancing the clock earlier could expire the
  // wrong step.
  for (int i = 0; i < 40 && server.received().size() < 2; ++i) {
    clock::run_until_idle(io);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server.received().size(), 2u);
  EXPECT_FALSE(done);
  // Exactly the timeout given to connect(); the step fails on reaching its deadline, not only
  // after passing it.
  clock.advance(45);
  for (int i = 0; i < 40 && !done; ++i) {
    clock::run_until_idle(io);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(done);
  EXPECT_THROW(std::rethrow_exception(failure), tor::DaemonTimeoutError);
}

TEST(SamBridge, ValuesCarryEveryCharacterButBlanksLineEndsAndQuotes) {
  struct Case {
    std::string destination;
    bool sent;
  } cases[] = {
      {"AAAA-~==", true},
      {"k=v=w", true},
      {"\xc3\xa9t\xc3\xa9", true},
      {"a b", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
      {"a\"b", false},
      {"", false},
  };
  // '=' passes through unchanged, as do bytes above 0x7f. A blank, line end, NUL or quote, or an
  // empty value, is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    asio::io_context io;
    clock::RealClock clock(io.get_executor());
    ScriptedServer server(io,
                          {"HELLO REPLY RESULT=OK VERSION=3.1\n", "SESSION STATUS RESULT=OK\n"});
    auto op = [&]() -> asio::awaitable<bool> {
      SamConnection sam = co_await SamConnection::connect(clock, server.endpoint(), 10);
      co_await sam.session_create("s1", c.destination);
      co_return true;
    };
    if (c.sent) {
      EXPECT_TRUE(run(io, op()));
      EXPECT_EQ(server.received().at(1), "SESSION CREATE STYLE=STREAM ID=s1 DESTINATION=" +
                                             c.destination + " SIGNATURE_TYPE=7");
    } else {
      // The refusal comes before anything of the command is written, so the server's record still
      // holds one line.
      EXPECT_THROW(run(io, op()), ValueError);
      EXPECT_EQ(server.received().size(), 1u);  // nothing after HELLO
    }
  }
}

// Offline, i2pd keeps a session it accepted waiting for tunnels, so a
// second session under the same id is refused at once as a duplicate: that
// shows the first was taken with i2pd's own keys.
TEST(SamBridge, RealI2pdTakesASessionForItsOwnKeys) {
  const auto& daemon = tor::testing::I2pdDaemon::shared();
  asio::io_context io;
  clock::RealClock clock(io.get_executor());
  Destination d = run(io, [&]() -> asio::awaitable<Destination> {
    SamConnection sam = co_await SamConnection::connect(clock, daemon.sam_endpoint, 30);
    co_return co_await sam.dest_generate();
  }());
  // The padding matters here: the key ends in '=', so it also checks that the sign survives reply
  // parsing and the command that sends it back.
  ASSERT_TRUE(d.priv.ends_with("=")) << d.priv;

  SamConnection first = run(io, SamConnection::connect(clock, daemon.sam_endpoint, 30));
  bool first_done = false;
  // Spawned instead of passed to run(), which would block while the session waits for tunnels.
  asio::co_spawn(io, first.session_create("quarn-test-held", d.priv),
                 [&](std::exception_ptr) { first_done = true; });
  for (int i = 0; i < 20; ++i) {  // the command goes out and reaches the bridge
    // run() above left the context stopped, so poll() would do nothing without a restart.
    io.restart();
    io.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Tries a session on a new connection and returns the bridge's error text, or "no refusal" if it
  // was accepted. The `first` operation shares this context and so keeps progressing meanwhile.
  auto refusal = [&](std::string id, std::string key) {
    try {
      run(io, [&]() -> asio::awaitable<bool> {
        SamConnection sam = co_await SamConnection::connect(clock, daemon.sam_endpoint, 30);
        co_await sam.session_create(id, key);
        co_return true;
      }());
    } catch (const SamError& e) {
      return e.message();
    }
    return std::string("no refusal");
  };
  std::string duplicate = refusal("quarn-test-held", d.priv);
  EXPECT_NE(duplicate.find("DUPLICATED_ID"), std::string::npos) << duplicate;
  EXPECT_FALSE(first_done);  // still waiting for tunnels, not refused
  // Uses a different id, so the answer can only concern the key.
  EXPECT_NE(refusal("quarn-test-other", "notakey").find("INVALID_KEY"), std::string::npos);
  // Closing ends the pending session_create; the run() below then lets its handler fire while
  // `first` and `first_done` still exist.
  first.close();
  io.restart();
  io.run();
  EXPECT_TRUE(first_done);
}

TEST(SamBridge, RealI2pdGeneratesDestinations) {
  const auto& daemon = tor::testing::I2pdDaemon::shared();
  asio::io_context io;
  clock::RealClock clock(io.get_executor());
  auto op = [&]() -> asio::awaitable<std::pair<Destination, Destination>> {
    SamConnection sam = co_await SamConnection::connect(clock, daemon.sam_endpoint, 30);
    // EXPECT rather than ASSERT, since a fatal assertion expands to a plain return, which a
    // coroutine may not contain.
    EXPECT_EQ(sam.version(), "3.1");
    Destination a = co_await sam.dest_generate();
    Destination b = co_await sam.dest_generate();
    co_return std::make_pair(a, b);
  };
  auto [a, b] = run(io, op());
  EXPECT_NE(a.pub, b.pub);
  EXPECT_GT(a.priv.size(), a.pub.size());
  // A SHA-256 hash has 256 bits and base32 carries 5 per letter, so 51.2 rounds up to 52;
  // ".b32.i2p" adds 8.
  EXPECT_EQ(a.b32_host().size(), 52u + 8u);
  EXPECT_TRUE(a.b32_host().ends_with(".b32.i2p"));
}

}  // namespace
}  // namespace platform::i2p
