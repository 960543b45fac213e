/*
 * Runs Wormhole sessions against real relay processes on loopback. Tests put operations in
 * coroutines and hand them to run() or run_all(), which drive the fixture's loop until all have
 * ended and return their failures as exception pointers. rethrow_any() then turns an unwanted
 * failure into a test error, and expect_failure() checks the type and text of a wanted one. Most
 * tests share the suite's relay; those that need it to refuse or die start their own.
 */
#include "platform/wormhole/wormhole.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "platform/wormhole/code.h"
#include "platform/wormhole/errors.h"
#include "platform/wormhole/testing_relay.h"

namespace platform::wormhole {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Json = Wormhole::Json;

constexpr const char* kApp = "quarn-vesk.net/test/v1";

// An operation whose result does not matter, only its failure.
template <class T>
awaitable<void> discard(awaitable<T> op) {
  co_await std::move(op);
}

// Throws the first failure in task order, not the first in time; later ones are dropped.
void rethrow_any(const std::vector<std::exception_ptr>& errors) {
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
}

template <class E>
void expect_failure(std::exception_ptr e, const std::string& text_part = {}) {
  // Rethrowing a null exception pointer is undefined, so a missing failure has to end the function
  // here.
  ASSERT_TRUE(e) << "expected a failure";
  try {
    std::rethrow_exception(e);
  } catch (const E& err) {
    // The default empty text is found in any message, so only the type is checked then.
    EXPECT_NE(std::string(err.what()).find(text_part), std::string::npos) << err.what();
  } catch (const std::exception& other) {
    ADD_FAILURE() << "unexpected failure: " << other.what();
  }
}

class WormholeRelay : public testing::RelayTest {
 protected:
  // Lets `w` allocate a code and returns it.
  std::string allocate(Wormhole& w) {
    std::string code;
    // The lambda is a temporary and its coroutine refers to the captures inside it. That works
    // because run() finishes the coroutine before the full expression ends.
    rethrow_any({run([&]() -> awaitable<void> { code = co_await w.allocate_code(2); }())});
    return code;
  }
};

TEST_F(WormholeRelay, TwoSidesExchangeVersionsAndMessagesInOrder) {
  Wormhole a(io_.get_executor(), relay_url(), kApp, {{"me", "a"}});
  Wormhole b(io_.get_executor(), relay_url(), kApp, {{"me", "b"}});
  Json welcome;
  rethrow_any({run([&]() -> awaitable<void> { welcome = co_await a.get_welcome(); }())});
  EXPECT_TRUE(welcome.is_object());
  std::string code = allocate(a);
  EXPECT_EQ(a.code(), code);
  std::string nameplate = code_nameplate(code);
  // One dash after the nameplate and one between the two words.
  EXPECT_EQ(std::count(code.begin(), code.end(), '-'), 2) << code;

  Json versions_a, versions_b;
  std::vector<std::string> got_a, got_b;
  // Kept in a named variable, since the coroutine uses the lambda's captures until run_all()
  // returns.
  auto side_a = [&]() -> awaitable<void> {
    // Sent before the peer has joined: held until the key is agreed.
    co_await a.send_message(Bytes("a0"));
    // An empty message still takes a number and must be delivered, not skipped; the peer's second
    // read expects it.
    co_await a.send_message(Bytes(""));
    versions_a = co_await a.get_versions();
    got_a.push_back(to_text(co_await a.get_message()));
    co_await a.close();
  };
  auto side_b = [&]() -> awaitable<void> {
    co_await b.set_code(code);
    versions_b = co_await b.get_versions();
    got_b.push_back(to_text(co_await b.get_message()));
    got_b.push_back(to_text(co_await b.get_message()));
    co_await b.send_message(Bytes("b0"));
    co_await b.close();
  };
  std::vector<awaitable<void>> tasks;
  tasks.push_back(side_a());
  tasks.push_back(side_b());
  rethrow_any(run_all(std::move(tasks)));

  EXPECT_EQ(versions_a, (Json{{"me", "b"}}));
  EXPECT_EQ(versions_b, (Json{{"me", "a"}}));
  EXPECT_EQ(got_b, (std::vector<std::string>{"a0", ""}));
  EXPECT_EQ(got_a, (std::vector<std::string>{"b0"}));

  // Closed sessions refuse further use; a second close is harmless.
  std::vector<awaitable<void>> after;
  after.push_back(a.send_message(Bytes("late")));
  after.push_back(a.close());
  auto errors = run_all(std::move(after));
  // The closed state is checked before anything is queued, so the late message does not reach the
  // relay.
  expect_failure<WormholeClosed>(errors[0]);
  EXPECT_FALSE(errors[1]);
}

TEST_F(WormholeRelay, WrongCodeFailsBothSidesAndStaysFailed) {
  Wormhole a(io_.get_executor(), relay_url(), kApp);
  Wormhole b(io_.get_executor(), relay_url(), kApp);
  std::string code = allocate(a);
  // The same nameplate with other words: both sides meet in one mailbox but derive different keys.
  std::string wrong = code_nameplate(code) + "-not-this";
  auto side = [](Wormhole& w, std::string set) -> awaitable<void> {
    // An empty string stands for the side whose code is already allocated.
    if (!set.empty()) co_await w.set_code(set);
    co_await w.send_message(Bytes("secret"));
    co_await w.get_versions();
  };
  std::vector<awaitable<void>> tasks;
  tasks.push_back(side(a, ""));
  tasks.push_back(side(b, wrong));
  auto errors = run_all(std::move(tasks));
  // Both sides notice, because a session sends its version as soon as it has the peer's PAKE,
  // before it reads the version that fails to decrypt.
  expect_failure<WrongPasswordError>(errors[0]);
  expect_failure<WrongPasswordError>(errors[1]);

  std::vector<awaitable<void>> after;
  after.push_back(discard(a.get_message()));
  after.push_back(a.close());
  after.push_back(b.close());
  errors = run_all(std::move(after));
  // The stored failure comes back from a different operation, while closing a failed session
  // reports nothing.
  expect_failure<WrongPasswordError>(errors[0]);
  EXPECT_FALSE(errors[1]);
  EXPECT_FALSE(errors[2]);
}

TEST_F(WormholeRelay, ThirdClaimOfANameplateIsRefused) {
  Wormhole a(io_.get_executor(), relay_url(), kApp);
  Wormhole b(io_.get_executor(), relay_url(), kApp);
  Wormhole c(io_.get_executor(), relay_url(), kApp);
  std::string code = allocate(a);
  rethrow_any({run(b.set_code(code))});
  // The first two sessions occupy the nameplate, so the relay answers the third claim with an
  // error, which surfaces as ServerError.
  expect_failure<ServerError>(run(c.set_code(code)), "crowded");
  for (Wormhole* w : {&a, &b, &c}) rethrow_any({run(w->close())});
}

TEST_F(WormholeRelay, RelayThatRefusesEveryClient) {
  // The option makes the relay put an error into its welcome, so the session fails before any code
  // exists.
  testing::LocalRelay refusing({"--signal-error=please upgrade"});
  Wormhole w(io_.get_executor(), refusing.url(), kApp);
  expect_failure<WelcomeError>(run(discard(w.get_welcome())), "please upgrade");
}

TEST_F(WormholeRelay, LostRelayFailsTheWaitingOperation) {
  testing::LocalRelay doomed;
  Wormhole w(io_.get_executor(), doomed.url(), kApp);
  allocate(w);
  doomed.kill();
  expect_failure<ServerConnectionError>(run(discard(w.get_message())));
  // The goodbye cannot reach a dead relay, but the failure was already reported by get_message(),
  // so close() stays silent.
  EXPECT_FALSE(run(w.close()));
}

TEST_F(WormholeRelay, UnreachableRelay) {
  // A port that was just free: nothing listens there.
  asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
  std::string closed_port = std::to_string(probe.local_endpoint().port());
  probe.close();
  // The second URL fails on its scheme, before any network use, with the same exception type as
  // the refused connection.
  for (std::string url : {"ws://127.0.0.1:" + closed_port + "/v1", std::string("http://x/v1")}) {
    Wormhole w(io_.get_executor(), url, kApp);
    expect_failure<ServerConnectionError>(run(discard(w.get_welcome())));
  }
}

}  // namespace
}  // namespace platform::wormhole
