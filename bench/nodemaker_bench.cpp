// The node maker: (a) eight new mutable files at once on ten storage
// servers against eight `openssl genpkey` RSA-2048 runs at once, in keys per
// second, with the longest stall of the loop meanwhile; (b) nodes per second
// from capability strings (cached mutable, fresh immutable, unknown), with
// and without a 10,000-line blacklist, against the bare parse of the same
// strings, and the memory growth over a million mutable capabilities made
// and dropped.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "bench_util.h"
#include "orvanta/blacklist.h"
#include "orvanta/key_generator.h"
#include "orvanta/nodemaker.h"
#include "orvanta/secret_holder.h"
#include "orvanta/storage_schema.h"
#include "orvanta/testing/grid.h"
#include "orvanta/util/base32.h"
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
      nullptr, nullptr, std::map<std::string, uint64_t>{{"k", 3}, {"n", 10}}, SDMF_VERSION,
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
};

// `n` create_mutable_file at once on the in-process grid, with a turn
// counter on the same loop that records the longest gap between its turns.
Creation create_files(int n) {
  testing::TestGrid grid({.servers = 10});
  auto maker = maker_over(grid.broker(), grid.loop.clock, nullptr);
  int done = 0, failed = 0;
  Creation out;
  const auto start = bench::Steady::now();
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(grid.loop.io, maker->create_mutable_file(),
                   [&](std::exception_ptr e, MutableFileNodePtr) {
                     ++done;
                     if (e) ++failed;
                   });
  }
  asio::co_spawn(
      grid.loop.io,
      [&]() -> asio::awaitable<void> {
        auto last = bench::Steady::now();
        while (done < n) {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          const auto now = bench::Steady::now();
          out.longest_stall =
              std::max(out.longest_stall, std::chrono::duration<double>(now - last).count());
          last = now;
        }
      },
      asio::detached);
  while (done < n) {
    grid.loop.io.restart();
    grid.loop.io.run_one();
  }
  out.seconds = bench::seconds_since(start);
  platform::clock::run_until_idle(grid.loop.io);
  if (failed) std::fprintf(stderr, "%d of %d creations failed\n", failed, n);
  return out;
}

// Strings per second over `rounds` passes (best of five).
double rate(const std::vector<Bytes>& caps, int rounds,
            const std::function<void(const Bytes&)>& f) {
  double best = bench::best_of(5, [&] {
    for (int r = 0; r < rounds; ++r)
      for (const Bytes& c : caps) f(c);
  });
  return static_cast<double>(caps.size()) * rounds / best;
}

}  // namespace

int main() {
  // (a) key pairs.
  constexpr int kFiles = 8;
  Creation ours = create_files(kFiles);
  const double openssl_s = openssl_keys(kFiles);
  std::printf("mutable files: %d at once in %.2f s = %.2f keys/s; longest loop stall %.1f ms\n",
              kFiles, ours.seconds, kFiles / ours.seconds, ours.longest_stall * 1000);
  if (openssl_s > 0) {
    std::printf("openssl genpkey: %d at once in %.2f s = %.2f keys/s; ratio %.2f (goal >= 0.90)\n",
                kFiles, openssl_s, kFiles / openssl_s, openssl_s / ours.seconds);
  } else {
    std::printf("openssl genpkey: did not run\n");
  }

  // (b) nodes from strings.
  asio::io_context io;
  platform::clock::ManualClock clock(io.get_executor());
  platform::testing::TempDir dir;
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
    mutable_caps.push_back(WriteableSSKFileURI(numbered(16, i, 1), numbered(32, i, 2)).to_string());
    immutable_caps.push_back(
        CHKFileURI(numbered(16, i, 3), numbered(32, i, 4), 3, 10, 1000 + i).to_string());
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
  } kinds[] = {{"cached mutable", &mutable_caps, 200},
               {"fresh immutable", &immutable_caps, 50},
               {"unknown", &unknown_caps, 200}};
  for (const Kind& k : kinds) {
    const double parse = rate(*k.caps, k.rounds, [](const Bytes& c) {
      URIPtr u = from_string(c);
      benchmark::DoNotOptimize(u);
    });
    const double bare = rate(*k.caps, k.rounds, [&](const Bytes& c) {
      NodePtr n = plain->create_from_cap(std::nullopt, c);
      benchmark::DoNotOptimize(n);
    });
    const double with_list = rate(*k.caps, k.rounds, [&](const Bytes& c) {
      NodePtr n = listed->create_from_cap(std::nullopt, c);
      benchmark::DoNotOptimize(n);
    });
    std::printf(
        "%-16s parse %9.0f/s  create_from_cap %9.0f/s (%.2f)  with blacklist %9.0f/s (%.2f, "
        "goal >= 0.50)\n",
        k.name, parse, bare, bare / parse, with_list, with_list / parse);
  }
  held.clear();

  // A million mutable capabilities, each made and dropped.
  const long before_kb = bench::status_kb("VmRSS");
  const auto start = bench::Steady::now();
  for (uint64_t i = 0; i < 1000000; ++i) {
    NodePtr n = listed->create_from_cap(
        WriteableSSKFileURI(numbered(16, i, 5), numbered(32, i, 6)).to_string());
    benchmark::DoNotOptimize(n);
  }
  const long after_kb = bench::status_kb("VmRSS");
  std::printf(
      "1,000,000 mutable nodes made and dropped in %.1f s: RSS %+.1f MiB (goal < 16), %zu cache "
      "entries left\n",
      bench::seconds_since(start), static_cast<double>(after_kb - before_kb) / 1024.0,
      listed->cached_nodes());
  return 0;
}
