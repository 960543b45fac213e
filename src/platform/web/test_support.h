// For tests of HTTP servers and clients: outside programs (curl, openssl,
// python3 peers) run as child processes whose pipes are read on the test's
// own loop, so that the server under test keeps running on that thread
// while they talk to it; and a loopback listener that hands its
// connections to a platform::web::Server.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/clock/clock.h"
#include "platform/rpc/test_support.h"
#include "platform/web/listener.h"
#include "platform/web/server.h"
#include "platform/web/site.h"
#include "platform/web/test_certificate.h"
#include "platform/web/tls.h"

extern char** environ;

namespace platform::web::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A child process with its standard input and output (standard error goes
// to the same pipe as output) on the loop.
class ChildProcess {
 public:
  ChildProcess(asio::io_context& io, const std::vector<std::string>& argv)
      : io_(io), in_(io), out_(io) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    in_.assign(to_child[1]);
    out_.assign(from_child[0]);
  }

  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void write(std::string_view data) { asio::write(in_, asio::buffer(data.data(), data.size())); }
  void close_input() {
    boost::system::error_code ec;
    in_.close(ec);
  }

  // The next line of output, without its line end; throws at the end of
  // the output or after `seconds`.
  std::string read_line(double seconds = 20) {
    bool done = false;
    boost::system::error_code error;
    asio::async_read_until(out_, buffer_, '\n', [&](boost::system::error_code ec, size_t) {
      error = ec;
      done = true;
    });
    if (!platform::rpc::testing::spin_until(
            io_, [&] { return done; }, seconds))
      throw std::runtime_error("the child process did not answer in time");
    if (error) throw std::runtime_error("the child process ended its output: " + rest());
    std::istream is(&buffer_);
    std::string line;
    std::getline(is, line);
    return line;
  }

  // Everything it writes until it ends, then its exit status (-1 when it
  // did not exit normally).
  std::pair<int, std::string> finish(double seconds = 60) {
    close_input();
    std::string output;
    bool eof = false;
    std::function<void()> next = [&] {
      out_.async_read_some(buffer_.prepare(4096), [&](boost::system::error_code ec, size_t n) {
        buffer_.commit(n);
        if (ec) {
          eof = true;
          return;
        }
        next();
      });
    };
    next();
    if (!platform::rpc::testing::spin_until(
            io_, [&] { return eof; }, seconds)) {
      ::kill(pid_, SIGKILL);
      platform::rpc::testing::spin_until(
          io_, [&] { return eof; }, 5);
    }
    output = rest();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
  }

  int pid() const { return pid_; }

 private:
  std::string rest() {
    std::string s(asio::buffers_begin(buffer_.data()), asio::buffers_end(buffer_.data()));
    buffer_.consume(buffer_.size());
    return s;
  }

  asio::io_context& io_;
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  asio::streambuf buffer_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Runs a program to its end while the loop keeps going; its exit status
// and output.
inline std::pair<int, std::string> run_program(asio::io_context& io,
                                               const std::vector<std::string>& argv,
                                               std::string_view input = {}) {
  ChildProcess p(io, argv);
  if (!input.empty()) p.write(input);
  return p.finish();
}

// Whether the peer has closed `s` (a read sees the end): waits for the end
// when `expected`, else gives the loop a moment to show it.
inline bool closed_by_peer(asio::io_context& io, tcp::socket& s, bool expected) {
  bool eof = false, done = false;
  auto buf = std::make_shared<std::array<char, 64>>();
  s.async_read_some(asio::buffer(*buf), [&, buf](boost::system::error_code ec, size_t) {
    eof = ec && ec != asio::error::operation_aborted;
    done = true;
  });
  if (expected)
    platform::rpc::testing::spin_until(io, [&] { return done; });
  else
    platform::rpc::testing::spin_for(io, 0.05);
  if (!done) {
    s.cancel();
    platform::rpc::testing::spin_until(io, [&] { return done; });
  }
  return eof;
}

// Sends `sent` to 127.0.0.1:`port` and gives everything that comes back
// until the server closes (empty after 20 seconds without the close).
inline std::string raw_exchange(asio::io_context& io, uint16_t port, std::string_view sent) {
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(sent.data(), sent.size()));
  std::string got;
  bool eof = false;
  std::array<char, 65536> buf;
  std::function<void()> next = [&] {
    s.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
      if (ec) {
        eof = true;
        return;
      }
      got.append(buf.data(), n);
      next();
    });
  };
  next();
  if (!platform::rpc::testing::spin_until(io, [&] { return eof; })) {
    s.close();
    platform::rpc::testing::spin_until(io, [&] { return eof; });
    return {};
  }
  return got;
}

// A listener on 127.0.0.1 whose connections a web server serves.
class LoopbackListener {
 public:
  LoopbackListener(asio::io_context& io, std::shared_ptr<Server> server,
                   std::shared_ptr<TlsServerContext> tls = nullptr)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        server_(std::move(server)),
        tls_(std::move(tls)) {
    asio::co_spawn(io, accept_loop(), [](std::exception_ptr) {});
  }
  ~LoopbackListener() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      if (tls_)
        server_->serve_tls(std::move(s), Bytes(), tls_);
      else
        server_->serve(std::move(s), Bytes());
    }
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<TlsServerContext> tls_;
};

// A site on 127.0.0.1 over `root`, with curl and python3 to ask it, for a
// test fixture to derive from.
class SiteOnLoopback {
 public:
  void listen(SiteOptions options = {}, std::string endpoint = "tcp:0:interface=127.0.0.1") {
    site = Site::create(root, clock, std::move(options));
    listener = Listener::listen(io.get_executor(), endpoint, site);
    base = listener->scheme() + "://127.0.0.1:" + std::to_string(listener->port());
  }
  // curl's exit status and output.
  std::pair<int, std::string> curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "-k", "--path-as-is"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(io, argv);
  }
  // Runs a python3 script with the base URL and the port as its arguments.
  std::pair<int, std::string> python(const std::string& script) {
    return run_program(io,
                       {"/usr/bin/python3", "-c", script, base, std::to_string(listener->port())});
  }

  asio::io_context io;
  clock::RealClock clock{io.get_executor()};
  std::shared_ptr<Resource> root = std::make_shared<Resource>();
  std::shared_ptr<Site> site;
  std::shared_ptr<Listener> listener;
  std::string base;
};

}  // namespace platform::web::testing
