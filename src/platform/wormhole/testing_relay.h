// For tests: a local rendezvous relay (the Debian relay server, run with
// twist3 on 127.0.0.1 and a port the kernel picks), and child processes
// that speak to it. Everything stays on loopback.
//
//   LocalRelay relay;                      // started; stopped by its pid
//   Wormhole w(io.get_executor(), relay.url(), "test/app");
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace platform::wormhole::testing {

// A child process running `argv`, its standard output and error going to
// `out_fd` (or /dev/null for -1), its standard input /dev/null.
class Child {
 public:
  Child(const std::vector<std::string>& argv, int out_fd) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      int out = out_fd >= 0 ? out_fd : null;
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the child has ended on its own (-1 while it runs;
  // 128 + signal number when a signal ended it).
  int poll() {
    if (pid_ > 0) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
      }
    }
    return status_;
  }
  // Waits for the child to end and returns its exit status.
  int wait() {
    if (pid_ > 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
    }
    return status_;
  }
  // Ends the child (SIGTERM, or the signal given) and reaps it.
  void stop(int sig = SIGTERM) {
    if (pid_ > 0) ::kill(pid_, sig);
    wait();
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

class LocalRelay {
 public:
  // `extra` are more options for the relay server (such as --signal-error=).
  explicit LocalRelay(std::vector<std::string> extra = {}) {
    std::string log = (dir_ / "relay.log").string();
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv = {"twist3", "wormhole-mailbox",
                                     "--port=tcp:0:interface=127.0.0.1",
                                     "--channel-db=" + (dir_ / "relay.sqlite").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv, fd);
    ::close(fd);
    // The relay logs the port it listens on once it is ready.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::string marker = "Site starting on ";
    for (;;) {
      std::string text = platform::testing::read_file(log);
      if (size_t at = text.find(marker); at != std::string::npos) {
        port_ = std::stoi(text.substr(at + marker.size()));
        break;
      }
      if (child_->poll() >= 0)
        throw std::runtime_error("the relay (twist3) exited with status " +
                                 std::to_string(child_->poll()) + ": " + text);
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the relay did not start: " + text);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int port() const { return port_; }
  // Kills the relay at once: its clients lose their connections.
  void kill() { child_->stop(SIGKILL); }

 private:
  platform::testing::TempDir dir_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// A test suite that shares one relay, with a loop to run coroutines on.
class RelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = std::make_unique<LocalRelay>(); }
  static void TearDownTestSuite() { relay_.reset(); }
  static std::string relay_url() { return relay_->url(); }

  // Runs the coroutines together until all have ended; the failure of each
  // (or null), in order.
  std::vector<std::exception_ptr> run_all(std::vector<boost::asio::awaitable<void>> tasks) {
    std::vector<std::exception_ptr> errors(tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i)
      boost::asio::co_spawn(io_, std::move(tasks[i]),
                            [&errors, i](std::exception_ptr e) { errors[i] = e; });
    io_.restart();
    io_.run();
    return errors;
  }
  // Runs one coroutine; its failure, if any.
  std::exception_ptr run(boost::asio::awaitable<void> task) {
    std::vector<boost::asio::awaitable<void>> tasks;
    tasks.push_back(std::move(task));
    return run_all(std::move(tasks))[0];
  }

  boost::asio::io_context io_;
  static inline std::unique_ptr<LocalRelay> relay_;
};

}  // namespace platform::wormhole::testing
