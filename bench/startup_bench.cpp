// Start-up cost of `quarn --version` against /bin/true, both spawned the same
// number of times in this run, interleaved so that both see the same machine
// load. Prints the mean time of each and their ratio.
//
// Usage: startup_bench [path-to-quarn] [runs]   (default: ../bin/quarn next
// to this program, 200 runs)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"

int main(int argc, char** argv) {
  const std::string quarn = bench::quarn_program(argc, argv);
  if (quarn.empty()) return 1;
  int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  if (runs < 1) runs = 1;
  const std::string truth = "/bin/true";
  // One unmeasured run of each warms the page cache.
  if (bench::spawn_and_wait(quarn, {"quarn", "--version"}).seconds < 0 ||
      bench::spawn_and_wait(truth, {"true"}).seconds < 0) {
    std::fprintf(stderr, "startup_bench: a program failed to run\n");
    return 1;
  }
  double t_quarn = 0, t_true = 0;
  for (int i = 0; i < runs; ++i) {
    double q = bench::spawn_and_wait(quarn, {"quarn", "--version"}).seconds;
    double t = bench::spawn_and_wait(truth, {"true"}).seconds;
    if (q < 0 || t < 0) {
      std::fprintf(stderr, "startup_bench: a program failed to run\n");
      return 1;
    }
    t_quarn += q;
    t_true += t;
  }
  std::printf("quarn --version: %.3f ms per start (%d runs)\n", 1e3 * t_quarn / runs, runs);
  std::printf("/bin/true:       %.3f ms per start\n", 1e3 * t_true / runs);
  std::printf("ratio quarn --version / true: %.2f\n", t_quarn / t_true);
  return 0;
}
