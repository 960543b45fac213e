// The web site's plain file paths against peers measured in the same run on
// loopback:
// - a 256 MiB file from StaticDirectory against nginx (its own
//   configuration, one worker) serving the same file, both read by curl
//   (goal: at least 0.95x);
// - a 256 MiB PUT, spooled by the site to a file in a directory and given
//   to a resource that discards it, against cp of the same file into that
//   directory (goal: at least 0.7x);
// - this process's memory growth over both (goal: under 16 MiB).
// The same PUT into a socket that only drains the body shows what the
// client and loopback alone take.
//
// The server's loop runs on a thread of its own; the main thread runs the
// clients.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_loop.h"
#include "bench_util.h"
#include "nginx.h"
#include "platform/clock/clock.h"
#include "platform/web/listener.h"
#include "platform/web/site.h"
#include "platform/web/spool.h"
#include "platform/web/static.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace platform::web;

constexpr uint64_t kFileBytes = uint64_t(256) << 20;
constexpr int kRounds = 3;

// CPU time of this process: the server's loop, as the main thread only
// waits for the clients.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Answers `requests` HTTP requests on `listener`, one connection each,
// reading and dropping their bodies (Content-Length only).
void drain_requests(int listener, int requests) {
  std::vector<char> buf(1 << 20);
  for (int i = 0; i < requests; ++i) {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    std::string head;
    uint64_t left = 0;
    for (;;) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      head.append(buf.data(), static_cast<size_t>(n));
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t at = head.find("Content-Length: ");
      uint64_t length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
      left = length - std::min<uint64_t>(length, head.size() - (end + 4));
      break;
    }
    while (left > 0) {
      ssize_t n = ::recv(c, buf.data(), std::min<uint64_t>(buf.size(), left), 0);
      if (n <= 0) break;
      left -= static_cast<uint64_t>(n);
    }
    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(c, answer, sizeof answer - 1, 0);
    ::close(c);
  }
}

// Runs `command` through the shell, discarding its output.
void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("web_site_bench." + std::to_string(::getpid()));
  fs::create_directories(dir / "files");
  fs::create_directories(dir / "spool");
  {
    std::ofstream f(dir / "files" / "big.bin", std::ios::binary);
    std::string block(1 << 20, 'b');
    for (uint64_t i = 0; i < kFileBytes / block.size(); ++i)
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  platform::clock::RealClock clock(io.get_executor());
  auto root = std::make_shared<Resource>();
  root->put_child("static", std::make_shared<StaticDirectory>(dir / "files"));
  auto sink = std::make_shared<Resource>();
  sink->handle("PUT", [](SiteRequest&) -> asio::awaitable<RenderResult> {
    co_return RenderResult(std::string("discarded\n"));
  });
  root->put_child("sink", sink);
  SiteOptions options;
  options.temp_file_maker = anonymous_temp_file_maker(dir / "spool");

  std::shared_ptr<Listener> listener;
  std::thread loop([&] { io.run(); });
  bench::on_loop(io, [&] {
    listener = Listener::listen(io.get_executor(), "tcp:0:interface=127.0.0.1",
                                Site::create(root, clock, std::move(options)));
    return 0;
  });
  const std::string ours = "http://127.0.0.1:" + std::to_string(listener->port());
  const uint16_t nginx_port = bench::free_port();
  pid_t nginx = bench::start_nginx(dir / "nginx", dir / "files", nginx_port);
  const std::string theirs = "http://127.0.0.1:" + std::to_string(nginx_port);
  const long rss_before = bench::status_kb("VmRSS");
  bench::reset_peak_rss();

  const double mb = static_cast<double>(kFileBytes) / 1e6;
  shell("cat " + (dir / "files" / "big.bin").string() + " > /dev/null");  // the page cache
  double t_ours =
      bench::best_of(kRounds, [&] { shell("curl -sS -o /dev/null " + ours + "/static/big.bin"); });
  double t_nginx =
      bench::best_of(kRounds, [&] { shell("curl -sS -o /dev/null " + theirs + "/big.bin"); });
  std::printf(
      "256 MiB GET: StaticDirectory %.0f MB/s, nginx %.0f MB/s, ratio %.2f (goal >= 0.95)\n",
      mb / t_ours, mb / t_nginx, t_nginx / t_ours);

  const std::string src = (dir / "files" / "big.bin").string();
  double cpu_put = 0;
  double t_put = bench::best_of(kRounds, [&] {
    const double cpu = process_cpu_seconds();
    shell("curl -sS -o /dev/null -H 'Expect:' -T " + src + " " + ours + "/sink");
    const double used = process_cpu_seconds() - cpu;
    if (cpu_put == 0 || used < cpu_put) cpu_put = used;
  });
  double t_cp = bench::best_of(kRounds, [&] {
    shell("cp " + src + " " + (dir / "spool" / "copy.bin").string());
    fs::remove(dir / "spool" / "copy.bin");
  });
  std::printf("256 MiB PUT: spooled %.0f MB/s, cp %.0f MB/s, ratio %.2f (goal >= 0.70): %s\n",
              mb / t_put, mb / t_cp, t_cp / t_put, t_cp / t_put >= 0.7 ? "met" : "not met");
  std::printf("server CPU for one PUT: %.2f s (the PUT took %.2f s)\n", cpu_put, t_put);
  {
    int sink = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(sink, 4);
    ::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread drain(drain_requests, sink, kRounds);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/sink";
    double t_floor = bench::best_of(
        kRounds, [&] { shell("curl -sS -o /dev/null -H 'Expect:' -T " + src + " " + url); });
    drain.join();
    ::close(sink);
    std::printf(
        "256 MiB PUT into a draining socket: %.0f MB/s, ratio to cp %.2f (what curl and loopback "
        "alone allow); spooled/drained %.2f\n",
        mb / t_floor, t_cp / t_floor, t_floor / t_put);
  }
  const long peak = bench::status_kb("VmHWM");
  std::printf("server memory: grew by %.1f MiB at its peak (goal < 16 MiB): %s; load %s\n",
              static_cast<double>(peak - rss_before) / 1024,
              peak - rss_before < 16 * 1024 ? "met" : "not met", bench::load_average().c_str());

  if (nginx > 0) {
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
  }
  bench::on_loop(io, [&] {
    listener->close();
    return 0;
  });
  work.reset();
  io.stop();
  loop.join();
  fs::remove_all(dir);
  return 0;
}
