// A grid of real node processes on loopback (one introducer, ten storage
// nodes, one client), as `make run` starts it:
// - start: from spawning every node with `quarn run` (directories made
//   beforehand, untimed) to the client reporting ten connected servers,
//   against one storage node's start alone (spawn until it listens);
// - stop: a storage node from the closing of its standard input, and from
//   SIGTERM, until the process has ended;
// - idle RSS (VmRSS) of the client and of a storage node once the grid is
//   up, against the peak RSS of `quarn --version`, the program's own
//   footprint without a node;
// - the same start with 30 storage nodes, against the start with 10 (goal:
//   within 3 times), rounds of the two interleaved.
//
// Usage: grid_startup_bench [path-to-quarn] [rounds]   (default: ../bin/quarn
// next to this program, 3 rounds)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "grid/grid.h"
#include "platform/testing/temp_dir.h"

namespace {

using orvanta::testing::Grid;
using orvanta::testing::GridNode;

constexpr int kStorageNodes = 10;
constexpr int kLargeGrid = 30;

void reap(GridNode& node) {
  int status = 0;
  while (::waitpid(node.pid, &status, 0) < 0 && errno == EINTR) {
  }
  node.pid = -1;
}

// Closes the node's standard input and waits until it has ended.
void stop_by_closing_stdin(GridNode& node) {
  ::close(std::exchange(node.stdin_fd, -1));
  reap(node);
}

// Sends SIGTERM and waits until the node has ended.
void stop_by_sigterm(GridNode& node) {
  ::kill(node.pid, SIGTERM);
  reap(node);
  ::close(std::exchange(node.stdin_fd, -1));
}

long vm_rss_kb(const GridNode& node) { return bench::status_kb("VmRSS", std::to_string(node.pid)); }

void print_rounds(const char* what, const bench::Rounds& r) {
  std::printf("%-44s %8.1f ms best (spread %s)\n", what, 1e3 * r.best, r.spread().c_str());
}

int run(const std::string& quarn, int rounds) {
  platform::testing::TempDir tmp;
  Grid grid(
      {.root = tmp.path(), .storage_nodes = kStorageNodes, .client_web = false, .quarn = quarn});

  // The first start makes the node directories; later starts reuse them.
  const auto first = bench::Steady::now();
  grid.start();
  const double first_start = bench::seconds_since(first);

  const bench::Rounds grid_start = bench::rounds_of(
      rounds, [&] { grid.stop(); }, [&] { grid.start(); });

  GridNode& storage = grid.storage(0);
  const bench::Rounds node_start = bench::rounds_of(
      rounds, [&] { grid.stop(storage); }, [&] { grid.start(storage); });

  // The stops: each round begins with the node running and the client
  // seeing every server again.
  auto restarted = [&] {
    grid.start(storage);
    grid.wait_for_servers(kStorageNodes);
  };
  const bench::Rounds stdin_stop =
      bench::rounds_of(rounds, restarted, [&] { stop_by_closing_stdin(storage); });
  const bench::Rounds sigterm_stop =
      bench::rounds_of(rounds, restarted, [&] { stop_by_sigterm(storage); });
  restarted();

  // Idle: the nodes have settled after their start.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long client_rss = vm_rss_kb(grid.client());
  const long storage_rss = vm_rss_kb(grid.storage(1));
  const long introducer_rss = vm_rss_kb(grid.introducer());
  grid.stop();
  const bench::ProgramRun bare = bench::spawn_and_wait(quarn, {"quarn", "--version"});
  if (client_rss <= 0 || storage_rss <= 0 || bare.seconds < 0) {
    std::fprintf(stderr, "grid_startup_bench: no RSS figures\n");
    return 1;
  }

  std::printf("grid: 1 introducer, %d storage nodes, 1 client; %d rounds each\n", kStorageNodes,
              rounds);
  std::printf("%-44s %8.1f ms\n", "first start (making the node directories)", 1e3 * first_start);
  print_rounds("quarn run -> client sees 10 servers", grid_start);
  print_rounds("one storage node: quarn run -> listening", node_start);
  print_rounds("storage node stop after stdin closes", stdin_stop);
  print_rounds("storage node stop after SIGTERM", sigterm_stop);
  std::printf("idle VmRSS: client %ld kB, storage node %ld kB, introducer %ld kB\n", client_rss,
              storage_rss, introducer_rss);
  std::printf("quarn --version peak RSS: %ld kB\n", bare.peak_rss_kb);
  std::printf("ratio grid start / one node's start: %.2f\n", grid_start.best / node_start.best);
  std::printf("ratio stop after stdin closes / after SIGTERM: %.2f\n",
              stdin_stop.best / sigterm_stop.best);
  std::printf("ratio client idle RSS / quarn --version: %.2f\n",
              static_cast<double>(client_rss) / static_cast<double>(bare.peak_rss_kb));
  std::printf("ratio storage node idle RSS / quarn --version: %.2f\n",
              static_cast<double>(storage_rss) / static_cast<double>(bare.peak_rss_kb));
  return 0;
}

// Starts of a grid of 10 storage nodes and of one of 30, interleaved.
int run_sizes(const std::string& quarn, int rounds) {
  platform::testing::TempDir tmp;
  Grid small({.root = tmp.path() / "small",
              .storage_nodes = kStorageNodes,
              .client_web = false,
              .quarn = quarn});
  Grid large({.root = tmp.path() / "large",
              .storage_nodes = kLargeGrid,
              .client_web = false,
              .quarn = quarn});
  // The first starts make the node directories; the rounds reuse them.
  small.start();
  small.stop();
  large.start();
  large.stop();
  const std::string load_before = bench::load_average();
  const std::vector<bench::Rounds> r =
      bench::interleaved(rounds, {{[&] { small.stop(); }, [&] { small.start(); }},
                                  {[&] {
                                     small.stop();
                                     large.stop();
                                   },
                                   [&] { large.start(); }}});
  large.stop();
  const std::string load_after = bench::load_average();
  std::printf(
      "grid start, 1 introducer and 1 client; %d rounds interleaved; load %s before, %s after\n",
      rounds, load_before.c_str(), load_after.c_str());
  print_rounds("10 storage nodes: quarn run -> client sees them", r[0]);
  print_rounds("30 storage nodes: quarn run -> client sees them", r[1]);
  const double ratio = r[1].best / r[0].best;
  std::printf("ratio 30 nodes / 10 nodes: %.2f (goal: at most 3): %s\n", ratio,
              ratio <= 3 ? "met" : "not met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string quarn = bench::quarn_program(argc, argv);
  if (quarn.empty()) return 1;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (rounds < 1) rounds = 1;
  try {
    const int status = run(quarn, rounds);
    return run_sizes(quarn, rounds) != 0 ? 1 : status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "grid_startup_bench: %s\n", e.what());
    return 1;
  }
}
