// Timing helpers shared by the benchmarks.
//
// A ratio compares the same work under the same cache state: each side is
// timed over several rounds, with what a round needs made beforehand,
// untimed, and the best round counts. The spread (worst over best) is
// printed beside it, so that a noisy figure shows as one.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace bench {

using Steady = std::chrono::steady_clock;

// Seconds since `start`.
inline double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// The best and the worst of several timed rounds, in seconds.
struct Rounds {
  double best = 1e9;
  double worst = 0;
  // Worst over best, as "+N%".
  std::string spread() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "+%.0f%%", best > 0 ? (worst / best - 1) * 100 : 0.0);
    return buf;
  }
};

// Times `run` `rounds` times, running `prepare` (untimed) before each.
inline Rounds rounds_of(int rounds, const std::function<void()>& prepare,
                        const std::function<void()>& run) {
  Rounds r;
  for (int i = 0; i < rounds; ++i) {
    prepare();
    const auto start = Steady::now();
    run();
    const double t = seconds_since(start);
    r.best = std::min(r.best, t);
    r.worst = std::max(r.worst, t);
  }
  return r;
}

// The best of `rounds` runs of `run`, in seconds.
inline double best_of(int rounds, const std::function<void()>& run) {
  return rounds_of(rounds, [] {}, run).best;
}

}  // namespace bench
