// Our client against a peer built on an independent implementation of the
// relay protocol and its PAKE (Debian's Python relay client), both ways.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/testing/temp_dir.h"
#include "platform/wormhole/code.h"
#include "platform/wormhole/errors.h"
#include "platform/wormhole/testing_relay.h"
#include "platform/wormhole/wormhole.h"

namespace platform::wormhole {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Json = Wormhole::Json;

// Both sides are given the same application id.
constexpr const char* kInteropApp = "quarn-vesk.net/interop/v1";

// The Python peer, its output on a pipe.
class PythonPeer {
 public:
  PythonPeer(const std::string& url, const std::string& code) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::string script =
        (platform::testing::source_dir() / "src/platform/wormhole/testdata/peer.py").string();
    // The child writes to the pipe's second end. The parent closes its own copy once the child has
    // been started; while that stayed open, reading would never reach the end of the output.
    child_ = std::make_unique<testing::Child>(
        std::vector<std::string>{"/usr/bin/python3", script, url, kInteropApp, code}, fds[1]);
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~PythonPeer() { ::close(fd_); }

  // The next JSON line the peer printed (its other output, such as a
  // traceback, is skipped); null at the end of its output.
  nlohmann::json next() {
    // One limit of 60 seconds for the whole call, however many lines are skipped in that time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      size_t nl;
      // Lines already received are used up before the pipe is read again, as one read may bring
      // several lines or part of one. An unfinished line stays in pending_ for the next round or
      // the next call.
      while ((nl = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        // A line counts as JSON by its first character alone; one that starts with '{' but does
        // not parse makes parse throw.
        if (!line.empty() && line[0] == '{') return nlohmann::json::parse(line);
        log_ += line + "\n";
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // A failed poll ends here just like a time-out, and the exception carries what the peer has
      // printed so far.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        throw std::runtime_error("the Python peer went silent: " + log_ + pending_);
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return nullptr;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // Its exit status, and what it printed besides JSON.
  int wait() { return child_->wait(); }
  const std::string& log() const { return log_; }

 private:
  std::unique_ptr<testing::Child> child_;
  int fd_ = -1;
  // Text not yet split into lines, and the skipped lines kept for failure messages.
  std::string pending_, log_;
};

using Interop = testing::RelayTest;

TEST_F(Interop, WeAllocateAndThePythonPeerJoins) {
  Wormhole w(io_.get_executor(), relay_url(), kInteropApp, {{"peer", "c++"}});
  std::string code;
  // run returns the exception that ended the coroutine, or null on success, so a false value means
  // that a code was allocated.
  ASSERT_FALSE(run([&]() -> awaitable<void> { code = co_await w.allocate_code(2); }()));
  PythonPeer peer(relay_url(), code);
  Json versions;
  std::string got;
  // The coroutine reaches its captures through the lambda object, so the lambda is kept in a
  // variable that outlives the run.
  auto ours = [&]() -> awaitable<void> {
    co_await w.send_message(Bytes("c0"));
    // The two escaped bytes are a UTF-8 "é", which checks that text beyond ASCII arrives
    // unchanged.
    co_await w.send_message(Bytes("c1 \xc3\xa9"));
    versions = co_await w.get_versions();
    got = to_text(co_await w.get_message());
    co_await w.close();
  };
  if (auto e = run(ours())) std::rethrow_exception(e);
  EXPECT_EQ(versions, (Json{{"peer", "python"}}));
  EXPECT_EQ(got, "py0");
  // The peer reports the code, then our versions, then the messages in the order sent. Its output
  // waits in the pipe, so it can be read after our side has closed.
  EXPECT_EQ(peer.next(), (nlohmann::json{{"code", code}}));
  EXPECT_EQ(peer.next(), (nlohmann::json{{"versions", {{"peer", "c++"}}}}));
  EXPECT_EQ(peer.next(), (nlohmann::json{{"message", "c0"}}));
  EXPECT_EQ(peer.next(), (nlohmann::json{{"message", "c1 \xc3\xa9"}}));
  EXPECT_EQ(peer.wait(), 0) << peer.log();
}

TEST_F(Interop, ThePythonPeerAllocatesAndWeJoin) {
  // Given "allocate" in place of a code, the peer gets one from the relay and prints it first. It
  // must be read before our side can join.
  PythonPeer peer(relay_url(), "allocate");
  std::string code = peer.next()["code"];
  Wormhole w(io_.get_executor(), relay_url(), kInteropApp, {{"peer", "c++"}});
  Json versions;
  std::vector<std::string> got;
  auto ours = [&]() -> awaitable<void> {
    co_await w.set_code(code);
    co_await w.send_message(Bytes("c0"));
    versions = co_await w.get_versions();
    got.push_back(to_text(co_await w.get_message()));
    // Two messages are read here, to check that they arrive in the order sent.
    got.push_back(to_text(co_await w.get_message()));
    co_await w.close();
  };
  if (auto e = run(ours())) std::rethrow_exception(e);
  EXPECT_EQ(versions, (Json{{"peer", "python"}}));
  EXPECT_EQ(got, (std::vector<std::string>{"py0", "py1"}));
  EXPECT_EQ(peer.next(), (nlohmann::json{{"versions", {{"peer", "c++"}}}}));
  EXPECT_EQ(peer.next(), (nlohmann::json{{"message", "c0"}}));
  EXPECT_EQ(peer.wait(), 0) << peer.log();
}

TEST_F(Interop, WrongCodeFailsOnBothSides) {
  PythonPeer peer(relay_url(), "allocate");
  std::string code = peer.next()["code"];
  Wormhole w(io_.get_executor(), relay_url(), kInteropApp);
  auto ours = [&]() -> awaitable<void> {
    // The real nameplate is kept, so that both sides meet in the same mailbox and only the
    // password differs: "7-walrus-lagoon" would become "7-wrong-guess".
    co_await w.set_code(code_nameplate(code) + "-wrong-guess");
    // Setting a wrong code cannot fail by itself; the mismatch shows only once the peer's messages
    // are needed.
    co_await w.get_versions();
  };
  std::exception_ptr e = run(ours());
  ASSERT_TRUE(e);
  EXPECT_THROW(std::rethrow_exception(e), WrongPasswordError);
  // Closing must still succeed after the session has failed.
  ASSERT_FALSE(run(w.close()));
  EXPECT_EQ(peer.next(), (nlohmann::json{{"error", "WrongPasswordError"}}));
  EXPECT_NE(peer.wait(), 0);
}

}  // namespace
}  // namespace platform::wormhole
