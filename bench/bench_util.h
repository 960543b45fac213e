// Timing helpers shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

namespace bench {

using Steady = std::chrono::steady_clock;

// Seconds since `start`.
inline double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// The best of `rounds` runs of `run`, in seconds.
inline double best_of(int rounds, const std::function<void()>& run) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Steady::now();
    run();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

}  // namespace bench
