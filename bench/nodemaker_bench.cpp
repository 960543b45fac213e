// The node maker: (a) eight new mutable files at once on ten storage node
// processes against eight `openssl genpkey` RSA-2048 runs at once, in keys
// per second, with the longest stall of the client's loop meanwhile and the
// loop thread's CPU time; (b) nodes per second
// from capability strings (cached mutable, fresh immutable, unknown), with
// and without a 10,000-line blacklist, against the bare parse of the same
// strings, and the memory growth over a million mutable capabilities made
// and dropped.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "bench_loop.h"
#include "bench_nodes.h"
#include "bench_util.h"
#include "orvanta/blacklist.h"
#include "orvanta/key_generator.h"
#include "orvanta/nodemaker.h"
#include "orvanta/secret_holder.h"
#include "orvanta/storage_schema.h"
#include "orvanta/util/base32.h"
#include "platform/base/allocator.h"
#include "platform/testing/temp_dir.h"

using namespace orvanta;
namespace asio = boost::asio;

namespace {

// n bytes that differ for every i.
Bytes numbered(size_t n, uint64_t i, char salt) {
  std::string s(n, salt);
  for (size_t k = 0; k < 8 && k < n; ++k) s[k] = static_cast<char>(i >> (8 * k));
  return Bytes(std::move(s));
}

std::shared_ptr<NodeMaker> maker_over(std::shared_ptr<IStorageBroker> broker,
                                      platform::clock::Clock& clock,
                                      std::shared_ptr<Blacklist> blacklist) {
  return std::make_shared<NodeMaker>(
      std::move(broker), std::make_shared<SecretHolder>(Bytes(32, 'l'), Bytes(32, 'c')), nullptr,
      nullptr, nullptr, ClientEncodingParameters{.k = 3, .n = 10}, SDMF_VERSION,
      std::make_shared<KeyGenerator>(), clock, std::move(blacklist));
}

// Wall seconds for `n` `openssl genpkey` RSA-2048 runs started together;
// negative when one failed.
double openssl_keys(int n) {
  std::vector<pid_t> pids;
  const char* argv[] = {"openssl", "genpkey",   "-algorithm",
                        "RSA",     "-pkeyopt",  "rsa_keygen_bits:2048",
                        "-out",    "/dev/null", nullptr};
  posix_spawn_file_actions_t quiet;  // its progress dots go nowhere
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const auto start = bench::Steady::now();
  for (int i = 0; i < n; ++i) {
    pid_t pid;
    if (posix_spawnp(&pid, "openssl", &quiet, nullptr, const_cast<char**>(argv), environ) != 0)
      break;
    pids.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&quiet);
  if (static_cast<int>(pids.size()) < n) return -1;
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok ? bench::seconds_since(start) : -1;
}

struct Creation {
  double seconds = 0;
  double longest_stall = 0;
  double longest_busy = 0;  // most CPU the loop spent between two stall-watch turns
  double loop_cpu = 0;      // CPU seconds of the loop's thread
};

double thread_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// `n` create_mutable_file at once over the storage nodes, with the stall
// watch on the same loop.
Creation create_files(asio::io_context& io, NodeMaker& maker, int n) {
  std::vector<asio::awaitable<void>> ops;
  for (int i = 0; i < n; ++i) {
    ops.push_back([](NodeMaker& m) -> asio::awaitable<void> {
      MutableFileNodePtr made = co_await m.create_mutable_file();
      (void)made;
    }(maker));
  }
  auto running = std::make_shared<bool>(true);
  auto worst = std::make_shared<double>(0);
  auto busy = std::make_shared<double>(0);
  asio::co_spawn(io, bench::watch_stalls(running, worst, busy), asio::detached);
  const double cpu_before = thread_cpu_seconds();
  const auto start = bench::Steady::now();
  size_t pending = ops.size();
  int failed = 0;
  for (auto& op : ops) {
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
      if (e) ++failed;
      --pending;
    });
  }
  while (pending > 0) {
    io.restart();
    io.run_one();
  }
  Creation out{bench::seconds_since(start), 0, 0, thread_cpu_seconds() - cpu_before};
  *running = false;
  out.longest_stall = *worst;
  out.longest_busy = *busy;
  if (failed) std::fprintf(stderr, "%d of %d creations failed\n", failed, n);
  return out;
}

// (a): rounds of ours and of openssl's, interleaved.
void key_pairs(const std::vector<std::string>& nurls) {
  constexpr int kFiles = 8;
  constexpr int kRounds = 11;
  constexpr double kSpeedGoal = 0.90;
  constexpr double kStallGoal = 0.020;
  asio::io_context io{1};
  platform::clock::RealClock clock(io.get_executor());
  auto maker = maker_over(bench::http_broker(io, clock, nurls), clock, nullptr);
  // As many at once as a round: each server's connections made (a round's
  // requests travel together), the pool started.
  create_files(io, *maker, kFiles);
  bench::Rounds ours, theirs;
  std::vector<double> paired;  // openssl's time over ours, round by round
  double worst_stall = 0, worst_busy = 0, loop_cpu = 0;
  std::string stalls;
  for (int r = 0; r < kRounds; ++r) {
    const Creation c = create_files(io, *maker, kFiles);
    ours.best = std::min(ours.best, c.seconds);
    ours.worst = std::max(ours.worst, c.seconds);
    worst_stall = std::max(worst_stall, c.longest_stall);
    worst_busy = std::max(worst_busy, c.longest_busy);
    loop_cpu += c.loop_cpu / kRounds;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%.1f/%.1f", r ? " " : "", c.longest_stall * 1000,
                  c.longest_busy * 1000);
    stalls += buf;
    const double o = openssl_keys(kFiles);
    if (o > 0) {
      theirs.best = std::min(theirs.best, o);
      theirs.worst = std::max(theirs.worst, o);
      paired.push_back(o / c.seconds);
    }
  }
  std::sort(paired.begin(), paired.end());
  std::printf("(a) load %s; %d rounds of %d at once, best (spread)\n",
              bench::load_average().c_str(), kRounds, kFiles);
  std::printf(
      "    create_mutable_file on %zu storage nodes: %.2f keys/s (%s); loop CPU %.0f ms a "
      "round\n",
      nurls.size(), kFiles / ours.best, ours.spread().c_str(), loop_cpu * 1000);
  std::printf(
      "    longest loop stall/most loop CPU between turns by round (ms): %s; worst stall "
      "%.1f (goal <= %.0f): %s; most loop CPU between two turns %.1f (more of a stall is the "
      "loop kept off the CPU)\n",
      stalls.c_str(), worst_stall * 1000, kStallGoal * 1000,
      bench::verdict(worst_stall, kStallGoal), worst_busy * 1000);
  if (theirs.worst > 0) {
    const double ratio = theirs.best / ours.best;
    std::printf(
        "    openssl genpkey: %.2f keys/s (%s); ratio of the best %.2fx (goal >= %.2fx): %s; "
        "round by round median %.2fx (%.2f-%.2f)\n",
        kFiles / theirs.best, theirs.spread().c_str(), ratio, kSpeedGoal,
        bench::verdict(ratio, kSpeedGoal, true), paired[paired.size() / 2], paired.front(),
        paired.back());
  } else {
    std::printf("    openssl genpkey: did not run\n");
  }
}

// Strings per second of each way over `rounds` passes, the rounds of the
// ways interleaved: the best of kTrials, and the spread.
constexpr int kTrials = 31;

std::vector<std::pair<double, std::string>> rates(
    const std::vector<Bytes>& caps, int rounds,
    const std::vector<std::function<void(const Bytes&)>>& ways) {
  std::vector<bench::Rounds> times(ways.size());
  for (int trial = 0; trial < kTrials; ++trial) {
    for (size_t w = 0; w < ways.size(); ++w) {
      const auto start = bench::Steady::now();
      for (int r = 0; r < rounds; ++r)
        for (const Bytes& c : caps) ways[w](c);
      const double t = bench::seconds_since(start);
      times[w].best = std::min(times[w].best, t);
      times[w].worst = std::max(times[w].worst, t);
    }
  }
  std::vector<std::pair<double, std::string>> out;
  for (const bench::Rounds& t : times)
    out.emplace_back(static_cast<double>(caps.size()) * rounds / t.best, t.spread());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // "keys" or "caps" runs one part alone.
  const std::string only = argc > 1 ? argv[1] : "";
  platform::tune_allocator();  // as the node does
  platform::testing::TempDir dir;
  if (only != "caps") {
    // Storage nodes first, before this process has any threads.
    bench::StorageNodes nodes(dir.path(), 10);
    key_pairs(nodes.nurls);
  }
  if (only == "keys") return 0;

  // (b) nodes from strings.
  asio::io_context io;
  platform::clock::ManualClock clock(io.get_executor());
  const std::string list = (dir / "access.blacklist").string();
  {
    std::string text = "# ten thousand entries\n";
    for (uint64_t i = 0; i < 10000; ++i)
      text += to_text(util::si_b2a(numbered(16, i, 'b'))) + " reason " + std::to_string(i) + "\n";
    platform::testing::write_file(list, text);
  }
  auto plain = maker_over(nullptr, clock, nullptr);
  auto listed = maker_over(nullptr, clock, std::make_shared<Blacklist>(list));

  std::vector<Bytes> mutable_caps, immutable_caps, unknown_caps;
  for (uint64_t i = 0; i < 1000; ++i) {
    mutable_caps.push_back(
        WriteableSSKFileURI(WriteKey(numbered(16, i, 1)), Fingerprint(numbered(32, i, 2)))
            .to_string());
    immutable_caps.push_back(
        CHKFileURI(ReadKey(numbered(16, i, 3)), numbered(32, i, 4), 3, 10, 1000 + i).to_string());
    unknown_caps.push_back(Bytes("x-new:" + std::to_string(i) + ":future-kind-of-capability"));
  }
  // The cached kind: every node stays held while it is measured.
  std::vector<NodePtr> held;
  for (const Bytes& c : mutable_caps) {
    held.push_back(plain->create_from_cap(c));
    held.push_back(listed->create_from_cap(c));
  }

  struct Kind {
    const char* name;
    const std::vector<Bytes>* caps;
    int rounds;
  } kinds[] = {{"cached mutable", &mutable_caps, 10},
               {"fresh immutable", &immutable_caps, 5},
               {"unknown", &unknown_caps, 25}};
  std::printf("(b) load %s; best of %d interleaved rounds (spread)\n",
              bench::load_average().c_str(), kTrials);
  for (const Kind& k : kinds) {
    const auto r = rates(*k.caps, k.rounds,
                         {[](const Bytes& c) {
                            URIPtr u = from_string(c);
                            benchmark::DoNotOptimize(u);
                          },
                          [&](const Bytes& c) {
                            NodePtr n = plain->create_from_cap(std::nullopt, c);
                            benchmark::DoNotOptimize(n);
                          },
                          [&](const Bytes& c) {
                            NodePtr n = listed->create_from_cap(std::nullopt, c);
                            benchmark::DoNotOptimize(n);
                          }});
    const double listed_ratio = r[2].first / r[0].first;
    std::printf(
        "    %-16s parse %9.0f/s (%s)  create_from_cap %9.0f/s (%s) %.2f  with blacklist "
        "%9.0f/s (%s) %.2fx (goal >= 0.50x): %s\n",
        k.name, r[0].first, r[0].second.c_str(), r[1].first, r[1].second.c_str(),
        r[1].first / r[0].first, r[2].first, r[2].second.c_str(), listed_ratio,
        bench::verdict(listed_ratio, 0.5, true));
  }
  held.clear();

  // A million mutable capabilities, each made and dropped.
  const long before_kb = bench::status_kb("VmRSS");
  const auto start = bench::Steady::now();
  for (uint64_t i = 0; i < 1000000; ++i) {
    NodePtr n = listed->create_from_cap(
        WriteableSSKFileURI(WriteKey(numbered(16, i, 5)), Fingerprint(numbered(32, i, 6)))
            .to_string());
    benchmark::DoNotOptimize(n);
  }
  const long after_kb = bench::status_kb("VmRSS");
  const double growth_mib = static_cast<double>(after_kb - before_kb) / 1024.0;
  std::printf(
      "1,000,000 mutable nodes made and dropped in %.1f s: RSS %+.1f MiB (goal < 16): %s, %zu "
      "cache entries left\n",
      bench::seconds_since(start), growth_mib, growth_mib < 16 ? "met" : "not met",
      listed->cached_nodes());
  return 0;
}
