#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <optional>

#include "platform/clock/clock.h"
#include "platform/testing/thrown.h"
#include "platform/tor/control.h"
#include "platform/tor/socks.h"
#include "platform/tor/stream.h"
#include "platform/tor/test_daemons.h"

namespace platform::tor {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using platform::testing::thrown_text;
using testing::ScriptedServer;

// The outcome of `op` as a default-constructible value (what co_spawn needs).
template <typename T>
asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, int, T>>> wrapped(
    asio::awaitable<T> op) {
  // A void operation yields a dummy 0, so the completion handlers can take an exception and a
  // value in every case.
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return 0;
  } else {
    co_return co_await std::move(op);
  }
}

// Runs `op` to its end on `io` with a real clock; rethrows its failure.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
  std::exception_ptr failure;
  asio::co_spawn(io, wrapped(std::move(op)), [&](std::exception_ptr e, auto v) {
    failure = e;
    // After a failure the optional is empty, so it is read only when there is no exception.
    if (!e) value = std::move(*v);
    io.stop();  // stand-in servers may still wait for more
  });
  // The handler's stop() leaves the loop stopped. Without restart(), a second run() on the same io
  // would return at once with no value, and several tests call it repeatedly.
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Spawns `op`, for steps driven by a manual clock; `done` and `failure`
// tell the outcome.
struct Pending {
  // Set on failure as well as success; a null `failure` tells the two apart.
  bool done = false;
  std::exception_ptr failure;
};
// Nothing of `op` is awaited here: it advances when the caller drives the loop. The handler holds
// its own reference to the Pending, and the operation's value is dropped.
template <typename T>
std::shared_ptr<Pending> start(asio::io_context& io, asio::awaitable<T> op) {
  auto p = std::make_shared<Pending>();
  asio::co_spawn(io, wrapped(std::move(op)), [p](std::exception_ptr e, auto&&) {
    p->done = true;
    p->failure = e;
  });
  return p;
}

// Lets real socket work finish: runs the loop until idle a few times over.
void settle(asio::io_context& io) {
  // An idle loop does not mean the exchange is over, since loopback data may still be on its way
  // through the kernel. Twenty rounds with 5 ms pauses give it about 100 ms of real time, while a
  // manual clock stands still.
  for (int i = 0; i < 20; ++i) {
    clock::run_until_idle(io);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Handles what arrived during the last pause.
  clock::run_until_idle(io);
}

TEST(Endpoint, ParsesTheDescriptionsDaemonsAreNamedBy) {
  Endpoint u = parse_client_endpoint("unix:/var/run/tor/control");
  EXPECT_EQ(u.kind, Endpoint::Kind::unix_socket);
  EXPECT_EQ(u.path, "/var/run/tor/control");
  Endpoint t = parse_client_endpoint("tcp:127.0.0.1:9051");
  EXPECT_EQ(t.kind, Endpoint::Kind::tcp);
  EXPECT_EQ(t.host, "127.0.0.1");
  EXPECT_EQ(t.port, 9051);
  // The keys are given in the opposite order to the documented form, so their order must not
  // matter.
  Endpoint k = parse_client_endpoint("tcp:port=9151:host=localhost");
  EXPECT_EQ(k.host, "localhost");
  EXPECT_EQ(k.port, 9151);
  // In turn: no port, port zero, one above the 16-bit maximum (65536 would wrap to 0), a port that
  // is no number, an empty path, an unknown scheme, an empty host, and nothing at all.
  for (const char* bad :
       {"tcp:127.0.0.1", "tcp:h:0", "tcp:h:65536", "tcp:h:x", "unix:", "ssl:h:1", "tcp::1", ""})
    EXPECT_THROW(parse_client_endpoint(bad), ValueError) << bad;
}

TEST(ReplyFields, UnquotesValues) {
  // The comma list stays one value, the space inside quotes does not split the field, the escaped
  // quote loses its backslash, and a word without "=" still becomes a key.
  auto f = parse_reply_fields(R"(METHODS=COOKIE,SAFECOOKIE COOKIEFILE="/a b/c\"d" FLAG)");
  EXPECT_EQ(f["METHODS"], "COOKIE,SAFECOOKIE");
  EXPECT_EQ(f["COOKIEFILE"], "/a b/c\"d");
  EXPECT_TRUE(f.contains("FLAG"));
}

// A SOCKS5 proxy stand-in: checks the greeting, records the request, answers
// with `reply_code` and then echoes what it receives.
struct FakeSocks {
  tcp::acceptor acceptor;
  uint8_t reply_code;
  // Looked at only after the request has been read, so a test may clear it after construction,
  // before it drives the loop.
  bool answer = true;
  std::string requested_host;
  uint16_t requested_port = 0;

  FakeSocks(asio::io_context& io, uint8_t code)
      : acceptor(io, {asio::ip::address_v4::loopback(), 0}), reply_code(code) {
    // The coroutine uses this object's members, so the loop must not run after the object is gone.
    // The empty handler absorbs the exception that ends serve() when the client disconnects.
    asio::co_spawn(io, serve(), [](std::exception_ptr) {});
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }

  asio::awaitable<void> serve() {
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    std::array<uint8_t, 3> greeting{};
    co_await asio::async_read(s, asio::buffer(greeting), asio::use_awaitable);
    // Version 5, and method 0, which means no authentication.
    std::array<uint8_t, 2> choice = {5, 0};
    co_await asio::async_write(s, asio::buffer(choice), asio::use_awaitable);
    // Version, command, reserved byte, address type and name length. Reading the fifth byte as a
    // length assumes a request by name: for "x.onion" it is 7.
    std::array<uint8_t, 5> head{};
    co_await asio::async_read(s, asio::buffer(head), asio::use_awaitable);
    std::string host(head[4], '\0');
    co_await asio::async_read(s, asio::buffer(host), asio::use_awaitable);
    std::array<uint8_t, 2> port_bytes{};
    co_await asio::async_read(s, asio::buffer(port_bytes), asio::use_awaitable);
    requested_host = host;
    // The port comes high byte first: 3457 arrives as 13 and 129, and 13 * 256 + 129 = 3457.
    requested_port = static_cast<uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
    if (!answer) {
      // Waits for a byte the client does not send while it awaits the reply, which keeps the
      // connection open but silent. When the client closes, the read throws and serve() ends.
      std::array<uint8_t, 1> never{};
      co_await asio::async_read(s, asio::buffer(never), asio::use_awaitable);
    }
    // A reply with a domain-name bound address, the longest form to skip.
    std::string reply = {5, static_cast<char>(reply_code), 0, 3, 4, 'b', 'o', 'u', 'n', 0, 80};
    // Eleven bytes: four of header, the length 4, the name "boun" and two for the port. A client
    // that skipped too few would take the rest for stream data.
    co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
    std::array<char, 64> buf{};
    while (true) {
      size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
      co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::use_awaitable);
    }
  }
};

TEST(Socks5, ConnectsByNameAndCarriesTheStream) {
  asio::io_context io;
  clock::RealClock clock(io.get_executor());
  FakeSocks proxy(io, 0);
  // Kept in a named variable because the coroutine reaches its captures through the closure, which
  // must outlive the run.
  auto op = [&]() -> asio::awaitable<std::string> {
    tcp::socket s = co_await socks5_connect(clock, "127.0.0.1", proxy.port(),
                                            "abcdefghijklmnop.onion", 3457, 10);
    co_await asio::async_write(s, asio::buffer(std::string("ping")), asio::use_awaitable);
    std::string back(4, '\0');
    co_await asio::async_read(s, asio::buffer(back), asio::use_awaitable);
    co_return back;
  };
  EXPECT_EQ(run(io, op()), "ping");
  EXPECT_EQ(proxy.requested_host, "abcdefghijklmnop.onion");
  EXPECT_EQ(proxy.requested_port, 3457);
}

TEST(Socks5, ARefusalNamesTheReplyCode) {
  asio::io_context io;
  clock::RealClock clock(io.get_executor());
  // Reply code 5 is "connection refused" in SOCKS5.
  FakeSocks proxy(io, 5);
  try {
    run(io, socks5_connect(clock, "127.0.0.1", proxy.port(), "x.onion", 80, 10));
    FAIL() << "no failure";
  } catch (const SocksError& e) {
    EXPECT_NE(e.message().find("x.onion:80: connection refused"), std::string::npos) << e.message();
  }
}

TEST(Socks5, AProxyThatStopsAnsweringFailsAtTheDeadline) {
  asio::io_context io;
  clock::ManualClock clock(io.get_executor());
  FakeSocks proxy(io, 0);
  proxy.answer = false;
  auto p = start(io, socks5_connect(clock, "127.0.0.1", proxy.port(), "x.onion", 80, 30));
  // Lets the handshake reach the unanswered request before any time passes; the recorded host
  // confirms it got there.
  settle(io);
  EXPECT_FALSE(p->done);
  EXPECT_EQ(proxy.requested_host, "x.onion");
  // One second short of the limit, so the call must still be pending; the next advance makes
  // exactly 30.
  clock.advance(29);
  settle(io);
  EXPECT_FALSE(p->done);
  clock.advance(1);
  settle(io);
  ASSERT_TRUE(p->done);
  EXPECT_NE(thrown_text<DaemonTimeoutError>(p->failure).find("within 30 seconds"),
            std::string::npos);
}

TEST(Socks5, RefusesHostNamesSocksCannotCarry) {
  asio::io_context io;
  clock::RealClock clock(io.get_executor());
  // SOCKS5 gives the name's length in one byte, so 255 is the longest possible and 256 is the
  // first to be refused.
  EXPECT_THROW(run(io, socks5_connect(clock, "127.0.0.1", 1, std::string(256, 'a'), 80)),
               ValueError);
}

TEST(TorControlProtocol, AControlPortThatStopsAnsweringFailsTheCallAtTheDeadline) {
  asio::io_context io;
  clock::ManualClock clock(io.get_executor());
  // Answers PROTOCOLINFO, then nothing.
  ScriptedServer server(io, {"250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n250 OK\r\n"});
  auto p = start(io, TorControl::connect(clock, server.endpoint(), 60));
  settle(io);
  EXPECT_FALSE(p->done);
  // AUTHENTICATE arrived but the one-answer script had run out, so the call is now waiting on that
  // second reply.
  EXPECT_EQ(server.received(), (std::vector<std::string>{"PROTOCOLINFO 1", "AUTHENTICATE"}));
  clock.advance(60);
  settle(io);
  ASSERT_TRUE(p->done);
  EXPECT_FALSE(thrown_text<DaemonTimeoutError>(p->failure).empty());
}

TEST(TorControlProtocol, ErrorRepliesAndMalformedLinesFail) {
  struct Case {
    std::string answer;
    std::string expected;  // part of the failure text
  };
  std::vector<Case> cases = {
      {"515 Authentication failed\r\n", "Tor refused PROTOCOLINFO: 515 Authentication failed"},
      {"hello\r\n", "malformed reply line"},
      {"250-AUTH METHODS=HASHEDPASSWORD\r\n250 OK\r\n", "does not support"},
      {"250-AUTH METHODS=COOKIE COOKIEFILE=\"/nonexistent/cookie\"\r\n250 OK\r\n",
       "/nonexistent/cookie"},
  };
  // Each case gets its own loop and server, and ADD_FAILURE, unlike FAIL, lets the remaining cases
  // run.
  for (const Case& c : cases) {
    asio::io_context io;
    clock::RealClock clock(io.get_executor());
    ScriptedServer server(io, {c.answer});
    try {
      run(io, TorControl::connect(clock, server.endpoint(), 10));
      ADD_FAILURE() << "no failure for " << c.answer;
    } catch (const Error& e) {
      EXPECT_NE(e.message().find(c.expected), std::string::npos) << e.message();
    }
  }
}

TEST(TorControlProtocol, KeysAndPortsCannotSmuggleCommands) {
  asio::io_context io;
  clock::RealClock clock(io.get_executor());
  ScriptedServer server(io, {"250-AUTH METHODS=NULL\r\n250 OK\r\n", "250 OK\r\n"});
  auto tor = run(io, TorControl::connect(clock, server.endpoint(), 10));
  // An embedded line end would finish the command early and make Tor read SIGNAL HALT as a second
  // one. The script has no answers left either, so a command that was sent could not succeed.
  EXPECT_THROW(run(io, tor->add_onion("3457 127.0.0.1:1\r\nSIGNAL HALT")), ValueError);
  EXPECT_THROW(run(io, tor->add_onion("3457 127.0.0.1:1", "ED25519-V3:a b\r\nSIGNAL HALT")),
               ValueError);
  EXPECT_THROW(run(io, tor->del_onion("abc\r\nSIGNAL HALT")), ValueError);
  EXPECT_EQ(server.received().size(), 2u);  // PROTOCOLINFO and AUTHENTICATE only
}

TEST(TorControlProtocol, FindsTheFirstTcpSocksListener) {
  asio::io_context io;
  clock::RealClock clock(io.get_executor());
  ScriptedServer server(
      io, {"250-AUTH METHODS=NULL\r\n250 OK\r\n", "250 OK\r\n",
           "250-net/listeners/socks=\"unix:/run/tor/socks\" \"[::1]:9150\" \"127.0.0.1:9050\"\r\n"
           "250 OK\r\n"});
  auto tor = run(io, TorControl::connect(clock, server.endpoint(), 10));
  // The Unix socket and the IPv6 listener come earlier in the answer and are passed over.
  EXPECT_EQ(run(io, tor->socks_endpoint()), "tcp:127.0.0.1:9050");
  EXPECT_EQ(server.received().back(), "GETINFO net/listeners/socks");
}

// Against the real tor, offline (which keeps no SOCKS listener open).
TEST(RealTor, AuthenticatesByCookieAndManagesOnionServices) {
  // The daemon is shared by the whole test binary, so the services added here are also removed
  // here.
  const auto& daemon = testing::TorDaemon::shared();
  asio::io_context io;
  clock::RealClock clock(io.get_executor());
  auto op = [&]() -> asio::awaitable<int> {
    auto tor = co_await TorControl::connect(clock, daemon.control_endpoint, 30);
    EXPECT_FALSE((co_await tor->get_info("version")).empty());

    OnionService made = co_await tor->add_onion("3457 127.0.0.1:41234");
    // A version 3 address encodes 35 bytes (key, checksum, version) in base32: 280 bits at 5 per
    // character make 56.
    EXPECT_EQ(made.service_id.size(), 56u);
    EXPECT_TRUE(made.private_key.starts_with("ED25519-V3:"));
    std::string onions = co_await tor->get_info("onions/current");
    EXPECT_NE(onions.find(made.service_id), std::string::npos);
    co_await tor->del_onion(made.service_id);

    // The same key gives the same address again.
    OnionService again = co_await tor->add_onion("3457 127.0.0.1:41234", made.private_key);
    EXPECT_EQ(again.service_id, made.service_id);
    co_await tor->del_onion(again.service_id);
    EXPECT_EQ((co_await tor->get_info("onions/current")).find(made.service_id), std::string::npos);
    // Deleting a service that is already gone must be refused, so reaching the catch is the
    // passing path.
    try {
      co_await tor->del_onion(made.service_id);
      ADD_FAILURE() << "removed twice";
    } catch (const TorCommandError&) {
    }
    co_return 0;
  };
  run(io, op());
}

TEST(RealTor, LaunchesTorAndControlsIt) {
  testing::OfflineTorWrapper wrapper;
  testing::ShortTempDir dir;
  asio::io_context io;
  clock::RealClock clock(io.get_executor());
  LaunchOptions options;
  // The script replaces itself with tor through exec, so the process id stays the same and no
  // shell is left in between.
  options.executable = wrapper.path;
  options.data_dir = dir.path() + "/state";
  options.control_path = dir.path() + "/control";
  options.socks_port = testing::free_tcp_port();
  options.timeout = 60;
  LaunchedTor launched = run(io, launch_tor(clock, options));
  EXPECT_GT(launched.pid, 0);
  EXPECT_EQ(launched.control_endpoint, "unix:" + options.control_path);
  // With the network disabled no SOCKS port opens, so the setting is read back over the control
  // connection instead of being tried.
  Reply socks = run(io, launched.control->command("GETCONF SocksPort"));
  EXPECT_EQ(socks.lines.at(0), "SocksPort=127.0.0.1:" + std::to_string(options.socks_port));
  EXPECT_EQ(std::filesystem::status(options.data_dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // Stops and reaps the process before `dir`, which holds its data and control socket, is removed
  // at the end of the scope.
  testing::stop_daemon(static_cast<pid_t>(launched.pid));
}

TEST(RealTor, ALaunchThatCannotStartFails) {
  testing::ShortTempDir dir;
  asio::io_context io;
  clock::RealClock clock(io.get_executor());
  LaunchOptions options;
  // Exits at once with status 1 whatever its arguments, so the failure expected is the early exit
  // and not the 30-second timeout.
  options.executable = "/bin/false";
  options.data_dir = dir.path() + "/state";
  options.control_path = dir.path() + "/control";
  options.socks_port = testing::free_tcp_port();
  options.timeout = 30;
  try {
    run(io, launch_tor(clock, options));
    FAIL() << "no failure";
  } catch (const TorLaunchError& e) {
    EXPECT_NE(e.message().find("exited with status 1"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace platform::tor
