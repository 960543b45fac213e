// Does pooled CPU work delay the loop? A 1 ms timer on the real clock keeps
// firing on the loop while eight CPU-bound jobs run on the QuarnCPU pool;
// its lateness (time past the due moment at which it ran) is compared with
// the same timer on an idle machine, measured in the same run.
//
// Output: worst and 99th-percentile lateness for both, and their ratios.
// The loop is never blocked by pooled work; what remains is contention for
// processors between the loop thread and as many pool threads as there are
// processors.
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "orvanta/util/cputhreadpool.h"
#include "orvanta/util/deferredutil.h"
#include "platform/clock/clock.h"

namespace asio = boost::asio;
using orvanta::util::cpu_pool;
using orvanta::util::LogUnhandled;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kTicks = 1000;
constexpr int kJobs = 8;
constexpr double kTick = 0.001;

struct Lateness {
  double worst_ms = 0;
  double p99_ms = 0;
};

// Sleeps kTicks times for 1 ms, recording how late each wake-up is.
asio::awaitable<void> ticker(platform::clock::Clock& clock, std::vector<double>& late_ms) {
  for (int i = 0; i < kTicks; ++i) {
    auto due = Steady::now() + std::chrono::duration<double>(kTick);
    co_await clock.sleep(kTick);
    late_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - due).count());
  }
}

Lateness summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.back(), v[static_cast<std::size_t>(v.size() * 0.99)]};
}

// CPU-bound work that owns its state and runs until told to stop.
uint64_t spin(std::shared_ptr<std::atomic<bool>> stop) {
  uint64_t x = 88172645463325252ull, n = 0;
  while (!stop->load(std::memory_order_relaxed)) {
    for (int i = 0; i < 4096; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
    ++n;
  }
  return x + n;
}

asio::awaitable<void> run_jobs(std::shared_ptr<std::atomic<bool>> stop, std::atomic<int>& done) {
  auto job = [stop] { return spin(stop); };
  co_await orvanta::util::defer_to_thread(std::move(job));
  ++done;
}

Lateness measure(bool with_jobs) {
  asio::io_context io(1);
  platform::clock::RealClock clock(io.get_executor());
  std::vector<double> late_ms;
  late_ms.reserve(kTicks);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> jobs_done{0};
  if (with_jobs) {
    for (int i = 0; i < kJobs; ++i) {
      asio::co_spawn(io, run_jobs(stop, jobs_done), LogUnhandled("cpu job"));
    }
  }
  auto body = [&]() -> asio::awaitable<void> {
    co_await ticker(clock, late_ms);
    stop->store(true);
  };
  asio::co_spawn(io, body(), LogUnhandled("ticker"));
  io.run();
  if (with_jobs && jobs_done != kJobs) std::fprintf(stderr, "jobs did not finish\n");
  return summarize(std::move(late_ms));
}

}  // namespace

int main() {
  Lateness idle = measure(false);
  Lateness busy = measure(true);
  std::printf("cpu_pool_bench: %d ticks of %.0f ms, %d pool jobs on %u threads\n", kTicks,
              kTick * 1000, kJobs, cpu_pool().max_threads());
  std::printf("  idle loop:      worst %.3f ms, p99 %.3f ms\n", idle.worst_ms, idle.p99_ms);
  std::printf("  with pool jobs: worst %.3f ms, p99 %.3f ms\n", busy.worst_ms, busy.p99_ms);
  std::printf("  ratio busy/idle: worst %.2f, p99 %.2f\n", busy.worst_ms / idle.worst_ms,
              busy.p99_ms / idle.p99_ms);
  return 0;
}
