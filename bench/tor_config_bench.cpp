// Wall time of the Tor listener set-up of a new node (create_config against
// a local tor's control port) against the raw control exchange it cannot
// avoid (connect, authenticate, add and remove one onion service), both
// against the same offline tor in this run. The set-up must not wait for a
// network bootstrap: the offline tor never bootstraps, so a wait would show
// as a timeout here.
//
// Usage: tor_config_bench [rounds]   (default 20)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "bench_util.h"
#include "orvanta/listeners.h"
#include "orvanta/util/tor_provider.h"
#include "platform/clock/clock.h"
#include "platform/tor/control.h"
#include "platform/tor/test_daemons.h"

namespace asio = boost::asio;

namespace {

template <typename T>
void run(asio::io_context& io, asio::awaitable<T> op) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, auto&&...) {
    failure = e;
    io.stop();
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<int> raw_exchange(platform::clock::Clock& clock, std::string endpoint) {
  auto tor = co_await platform::tor::TorControl::connect(clock, endpoint);
  auto service = co_await tor->add_onion("3457 127.0.0.1:41234");
  co_await tor->del_onion(service.service_id);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const auto& tor = platform::tor::testing::TorDaemon::shared();
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  platform::tor::testing::ShortTempDir dir;
  std::filesystem::create_directories(dir.path() + "/private");

  double raw = bench::best_of(rounds, [&] { run(io, raw_exchange(clock, tor.control_endpoint)); });
  double full = bench::best_of(rounds, [&] {
    std::ostringstream out;
    orvanta::ListenerOptions options;
    options.basedir = dir.path();
    options.out = &out;
    options.tor_control_port = tor.control_endpoint;
    run(io, orvanta::util::tor_provider::create_config(clock, options));
  });
  std::printf("tor create_config: %.2f ms; raw control exchange: %.2f ms; ratio %.2f\n", full * 1e3,
              raw * 1e3, full / raw);
  return 0;
}
