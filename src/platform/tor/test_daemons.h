// For tests and benchmarks: the real Debian `tor` and `i2pd`, started
// offline in a short temporary directory and stopped by pid; and small
// in-process stand-ins that accept a connection and answer from a script.
//
//   const TorDaemon& tor = TorDaemon::shared();  // one per test binary
//   auto control = co_await TorControl::connect(clock, tor.control_endpoint);
//
// A missing binary throws, so a test that needs it fails instead of
// skipping.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace platform::tor::testing {

// A fresh directory with a short path (unix socket paths are limited to
// about 100 bytes), mode 0700 as Tor wants for its control socket's
// directory; removed with its content.
class ShortTempDir {
 public:
  ShortTempDir() {
    std::string tmpl = "/tmp/qt-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    ::chmod(path_.c_str(), 0700);
  }
  ~ShortTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ShortTempDir(const ShortTempDir&) = delete;
  ShortTempDir& operator=(const ShortTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline uint16_t free_tcp_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// Starts `argv` with its output in `log`; throws when it cannot start. The
// daemon gets SIGTERM when the test process ends, however it ends.
inline pid_t spawn_daemon(std::vector<std::string> argv, const std::string& log) {
  if (::access(argv[0].c_str(), X_OK) != 0)
    throw std::runtime_error(argv[0] + " is not installed (tools/install-deps installs it)");
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close_range(3, ~0U, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

inline void stop_daemon(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Waits (in real time, bounded) until `ready` holds; throws otherwise.
template <typename F>
void wait_for(F ready, const std::string& what, pid_t pid, const std::string& log) {
  for (int i = 0; i < 600; ++i) {
    if (ready()) return;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      throw std::runtime_error(what + " exited early; see " + log);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error(what + " did not come up; see " + log);
}

// `tor` with DisableNetwork: the control protocol and onion services work,
// nothing leaves the machine (and no SOCKS port opens).
struct TorDaemon {
  ShortTempDir dir;
  pid_t pid = 0;
  std::string control_path;
  std::string control_endpoint;  // "unix:<path>"
  TorDaemon() {
    control_path = dir.path() + "/c";
    control_endpoint = "unix:" + control_path;
    std::string data = dir.path() + "/d";
    std::string log = dir.path() + "/log";
    pid = spawn_daemon(
        {"/usr/sbin/tor", "--defaults-torrc", "/dev/null", "-f", "/dev/null",
         "--ignore-missing-torrc", "--DataDirectory", data, "--DisableNetwork", "1",
         "--ControlPort", control_endpoint, "--CookieAuthentication", "1", "--SocksPort", "0"},
        log);
    wait_for(
        [&] {
          return std::filesystem::exists(data + "/control_auth_cookie") &&
                 std::filesystem::exists(control_path);
        },
        "tor", pid, log);
  }
  ~TorDaemon() { stop_daemon(pid); }

  static const TorDaemon& shared() {
    static TorDaemon daemon;
    return daemon;
  }
};

// A script that runs the real `tor` with DisableNetwork added, for code
// that launches Tor itself.
struct OfflineTorWrapper {
  ShortTempDir dir;
  std::string path;
  OfflineTorWrapper() {
    path = dir.path() + "/tor";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(
        "#!/bin/sh\nexec /usr/sbin/tor --defaults-torrc /dev/null -f /dev/null "
        "--ignore-missing-torrc --DisableNetwork 1 \"$@\"\n",
        f);
    std::fclose(f);
    ::chmod(path.c_str(), 0700);
  }
};

// `i2pd` without peers, reseeding or published transports: its SAM bridge
// answers HELLO and DEST GENERATE.
struct I2pdDaemon {
  ShortTempDir dir;
  pid_t pid = 0;
  uint16_t sam_port = 0;
  std::string sam_endpoint;  // "tcp:127.0.0.1:<port>"

  I2pdDaemon() {
    sam_port = free_tcp_port();
    sam_endpoint = "tcp:127.0.0.1:" + std::to_string(sam_port);
    std::string data = dir.path() + "/d";
    std::filesystem::create_directories(data);
    std::string log = dir.path() + "/log";
    pid = spawn_daemon({"/usr/sbin/i2pd",
                        "--datadir=" + data,
                        "--conf=/dev/null",
                        "--tunconf=/dev/null",
                        "--log=stdout",
                        "--loglevel=warn",
                        "--host=127.0.0.1",
                        "--address4=127.0.0.1",
                        "--port=" + std::to_string(free_tcp_port()),
                        "--ntcp2.enabled=1",
                        "--ntcp2.published=0",
                        "--ssu2.enabled=0",
                        "--reseed.urls=file:///nonexistent",
                        "--upnp.enabled=0",
                        "--addressbook.enabled=0",
                        "--http.enabled=0",
                        "--httpproxy.enabled=0",
                        "--socksproxy.enabled=0",
                        "--bob.enabled=0",
                        "--i2cp.enabled=0",
                        "--sam.enabled=1",
                        "--sam.address=127.0.0.1",
                        "--sam.port=" + std::to_string(sam_port),
                        "--nat"},
                       log);
    wait_for(
        [&] {
          boost::asio::io_context io;
          boost::asio::ip::tcp::socket s(io);
          boost::system::error_code ec;
          s.connect({boost::asio::ip::address_v4::loopback(), sam_port}, ec);
          return !ec;
        },
        "i2pd", pid, log);
  }
  ~I2pdDaemon() { stop_daemon(pid); }

  static const I2pdDaemon& shared() {
    static I2pdDaemon daemon;
    return daemon;
  }
};

// A stand-in daemon on 127.0.0.1: accepts connections, the n-th with the
// n-th script, and on each, for every line received sends the next
// scripted answer; once its script runs out it reads on and answers
// nothing (a daemon that stopped answering). hold_from(n) keeps the answers
// to the n-th line received (counting from 1 over every connection) and to
// later ones until release(), for a daemon caught in the middle of an
// exchange.
class ScriptedServer {
 public:
  using Script = std::vector<std::string>;
  struct PerConnection {
    std::vector<Script> scripts;
  };
  ScriptedServer(boost::asio::io_context& io, Script answers)
      : ScriptedServer(io, PerConnection{{std::move(answers)}}) {}
  ScriptedServer(boost::asio::io_context& io, PerConnection per_connection)
      : acceptor_(io, {boost::asio::ip::address_v4::loopback(), 0}),
        scripts_(std::move(per_connection.scripts)) {
    boost::asio::co_spawn(io, accept_all(), [](std::exception_ptr) {});
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string endpoint() const { return "tcp:127.0.0.1:" + std::to_string(port()); }
  // The lines received on every connection, in order, without line ends.
  const std::vector<std::string>& received() const { return *received_; }
  void hold_from(size_t line) { gate_->from = line; }
  void release() {
    gate_->from = SIZE_MAX;
    for (auto& waiting : gate_->held) waiting->cancel();
    gate_->held.clear();
  }
  void close() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& s : sockets_) s->close(ec);
  }

 private:
  struct Gate {
    size_t from = SIZE_MAX;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> held;
  };

  boost::asio::awaitable<void> accept_all() {
    for (const Script& script : scripts_) {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(
          co_await acceptor_.async_accept(boost::asio::use_awaitable));
      sockets_.push_back(socket);
      boost::asio::co_spawn(acceptor_.get_executor(), serve(socket, script, received_, gate_),
                            [](std::exception_ptr) {});
    }
  }

  static boost::asio::awaitable<void> serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                            Script answers,
                                            std::shared_ptr<std::vector<std::string>> received,
                                            std::shared_ptr<Gate> gate) {
    boost::asio::streambuf buf;
    size_t next = 0;
    while (true) {
      size_t n =
          co_await boost::asio::async_read_until(*socket, buf, '\n', boost::asio::use_awaitable);
      std::string line(boost::asio::buffers_begin(buf.data()),
                       boost::asio::buffers_begin(buf.data()) + n);
      buf.consume(n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      received->push_back(line);
      if (received->size() >= gate->from) {
        // Never expires: release() cancels it.
        auto held = std::make_shared<boost::asio::steady_timer>(
            socket->get_executor(), boost::asio::steady_timer::time_point::max());
        gate->held.push_back(held);
        co_await held->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      if (next < answers.size()) {
        std::string answer = answers[next++];
        co_await boost::asio::async_write(*socket, boost::asio::buffer(answer),
                                          boost::asio::use_awaitable);
      }
    }
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<Script> scripts_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<std::vector<std::string>> received_ =
      std::make_shared<std::vector<std::string>>();
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
};

}  // namespace platform::tor::testing
