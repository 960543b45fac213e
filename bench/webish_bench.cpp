// The node's web server against nginx, measured in the same run on
// loopback:
// - keep-alive requests per second for a small file under /static/, through
//   the whole site (framing headers, censoring, the access log line), against
//   nginx with one worker (its access log on) serving the same file, both
//   driven by wrk; with wrk's 99th-percentile latency (goal: at least 0.7x);
// - the server's memory per 1,000 idle connections (goal: under 32 MiB).
//
// The server's loop runs on a thread of its own, pinned to the idlest CPU
// and nginx to the same one; wrk (one thread, the same connections for
// both) runs on the next idlest. Usage: webish_bench [rounds] (5 by
// default; the two servers are run in turn and each one's best round
// counts).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_loop.h"
#include "bench_util.h"
#include "nginx.h"
#include "orvanta/web/webish.h"
#include "platform/base/allocator.h"
#include "platform/clock/clock.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr int kIdleConnections = 1000;

}  // namespace

int main(int argc, char** argv) {
  platform::tune_allocator();  // as the node does
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  fs::path dir = fs::temp_directory_path() / ("webish_bench." + std::to_string(::getpid()));
  fs::create_directories(dir / "public_html");
  std::ofstream(dir / "public_html" / "small.txt") << std::string(100, 's');

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  platform::clock::RealClock clock(io.get_executor());
  orvanta::web::WebishOptions options;
  options.webport = "tcp:0:interface=127.0.0.1";
  options.staticdir = dir / "public_html";
  auto ws = orvanta::web::WebishServer::create(clock, {}, options);

  const auto [server_cpu, client_cpu] = bench::server_and_client_cpus();
  std::thread loop = bench::pinned_thread(server_cpu, [&] { io.run(); });
  bench::on_loop(io, [&] {
    ws->start_service();
    return 0;
  });
  const std::string ours = ws->getURL() + "static/small.txt";
  const uint16_t nginx_port = bench::free_port();
  pid_t nginx = bench::start_nginx(
      dir / "nginx", dir / "public_html", nginx_port,
      bench::NginxOptions{.access_log = true, .worker_connections = 4096, .cpu = server_cpu});
  const std::string theirs = "http://127.0.0.1:" + std::to_string(nginx_port) + "/small.txt";

  std::printf("load average before: %s; server and nginx on CPU %d, wrk on CPU %d\n",
              bench::load_average().c_str(), server_cpu, client_cpu);
  bench::WrkPair p = bench::wrk_pair(ours, theirs, 32, 3, rounds, client_cpu);
  std::printf(
      "small file, keep-alive, best of %d: webish %.0f req/s (p99 %s), nginx %.0f req/s "
      "(p99 %s), ratio %.2fx (rounds %.2f to %.2f) (goal >= 0.70x): %s\n",
      rounds, p.ours.requests_per_second, p.ours.p99.c_str(), p.theirs.requests_per_second,
      p.theirs.p99.c_str(), p.ratio(), p.worst_ratio, p.best_ratio,
      bench::verdict(p.ratio(), 0.7, true));
  std::printf("load average after: %s\n", bench::load_average().c_str());

  // Idle connections: each has sent nothing, so the server holds only what
  // waiting for a request costs.
  const long rss_before = bench::status_kb("VmRSS");
  asio::io_context client_io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
  asio::ip::tcp::endpoint server(asio::ip::address_v4::loopback(), ws->getPortnum());
  for (int i = 0; i < kIdleConnections; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(client_io);
    s->connect(server);
    idle.push_back(std::move(s));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss_after = bench::status_kb("VmRSS");
  const double idle_mib = static_cast<double>(rss_after - rss_before) / 1024;
  std::printf("memory: %.1f MiB per %d idle connections (goal < 32 MiB): %s\n", idle_mib,
              kIdleConnections, bench::verdict(idle_mib, 32));
  idle.clear();

  if (nginx > 0) {
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
  }
  bench::on_loop(io, [&] {
    asio::co_spawn(io, ws->stop_service(), asio::detached);
    return 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  work.reset();
  io.stop();
  loop.join();
  fs::remove_all(dir);
  return 0;
}
