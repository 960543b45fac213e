// Mutable publish on 10 storage node processes over HTTPS, in one run:
// (a) a 1 KB format-0 map update and publish, against one parallel round of
//     the same slot reads, one signature and one parallel round of the same
//     slot writes, issued by hand (the least any coordinated write costs);
// (b) a 64 MiB format-1 first publish, against a convergent immutable upload
//     of the same bytes and `restic backup` of the file, with the client's
//     peak RSS, the longest event-loop stall and the CPU time on the loop,
//     on the client's other threads and on the nodes. Each side is durable
//     and timed with it: it is followed by an fsync of every file and
//     directory it wrote, counted. Each round starts from empty storage and
//     a new restic repository, made untimed.
// The sides of each take turns, round by round, so that they meet the same
// load; the best round counts, and the spread and load average are shown.
// Everything is written under one scratch directory, removed at the end
// however the run ends.
#include <malloc.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_cpu.h"
#include "bench_loop.h"
#include "bench_nodes.h"
#include "bench_util.h"
#include "orvanta/crypto/rsa.h"
#include "orvanta/history.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/mutable/filenode.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/mutable/servermap.h"
#include "orvanta/secret_holder.h"
#include "platform/base/allocator.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace im = orvanta::immutable;
namespace mu = orvanta::mutable_;
using orvanta::Bytes;

constexpr int NODES = 10;
constexpr size_t SMALL = 1000;
constexpr size_t LARGE = 64 * 1024 * 1024;
constexpr int SMALL_ROUNDS = 30;
constexpr int LARGE_ROUNDS = 3;

using bench::run;

// Runs every operation at once on the loop and waits for all of them.
void run_all(asio::io_context& io, std::vector<asio::awaitable<void>> ops) {
  size_t pending = ops.size();
  std::exception_ptr error;
  for (auto& op : ops) {
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
      if (e) error = e;
      --pending;
    });
  }
  while (pending > 0) {
    io.restart();
    io.run_one();
  }
  if (error) std::rethrow_exception(error);
}

Bytes random_bytes(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(size, 0);
  for (size_t i = 0; i < size; ++i) out.udata()[i] = static_cast<uint8_t>(rng());
  return out;
}

struct Grid {
  asio::io_context io{1};
  platform::clock::RealClock clock{io.get_executor()};
  std::shared_ptr<orvanta::testing::GridBroker> broker;
  std::shared_ptr<orvanta::SecretHolder> secrets =
      std::make_shared<orvanta::SecretHolder>(Bytes(32, 'L'), Bytes(32, 'C'));

  explicit Grid(const std::vector<std::string>& nurls)
      : broker(bench::http_broker(io, clock, nurls)) {}

  std::shared_ptr<orvanta::History> history = std::make_shared<orvanta::History>();

  std::shared_ptr<mu::MutableFileNode> new_file() {
    return std::make_shared<mu::MutableFileNode>(
        broker, secrets, orvanta::ClientEncodingParameters{.k = 3, .n = 10}, history, clock);
  }

  // The timings of the latest publish, as "name seconds" pairs.
  std::string last_publish_timings() const {
    std::shared_ptr<mu::PublishStatus> latest;
    for (const auto& s : history->list_all_publish_statuses()) {
      auto p = std::dynamic_pointer_cast<mu::PublishStatus>(s);
      if (p && (!latest || p->get_counter() > latest->get_counter())) latest = p;
    }
    if (!latest) return "";
    const auto& t = latest->timings();
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "encrypt %.2f encode %.2f sign %.3f pack %.2f push %.2f total %.2f", t.encrypt,
                  t.encode, t.sign.value_or(0), t.pack.value_or(0), t.push.value_or(0),
                  t.total.value_or(0));
    return buf;
  }
};

asio::awaitable<void> update_and_publish(std::shared_ptr<mu::MutableFileNode> file,
                                         std::shared_ptr<orvanta::IStorageBroker> broker,
                                         Bytes data) {
  auto map = co_await mu::ServermapUpdater::create(
                 file, broker, nullptr, std::make_shared<mu::ServerMap>(), mu::MODE_WRITE)
                 ->update();
  co_await std::make_shared<mu::Publish>(file, broker, map)
      ->publish(std::make_shared<mu::MutableData>(std::move(data)));
}

// Timed rounds of one side, in seconds.
struct Samples {
  std::vector<double> seconds;
  double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double median() const {
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
  // Worst over best, as "+N%".
  std::string spread() const {
    const double worst = *std::max_element(seconds.begin(), seconds.end());
    char buf[32];
    std::snprintf(buf, sizeof buf, "+%.0f%%", (worst / best() - 1) * 100);
    return buf;
  }
};

template <typename F>
double timed(F&& f) {
  const auto start = bench::Steady::now();
  f();
  return bench::seconds_since(start);
}

void small_file(Grid& g) {
  auto file = g.new_file();
  run(g.io, file->create_with_keys(orvanta::crypto::rsa::create_signing_keypair(2048),
                                   random_bytes(SMALL, 1), mu::SDMF_FORMAT));
  const auto si = file->get_storage_index();
  uint64_t seed = 2;
  auto ours = [&] { run(g.io, update_and_publish(file, g.broker, random_bytes(SMALL, seed++))); };

  // The raw side writes back each server's share as it stands, with the
  // same reads first.
  std::vector<std::pair<orvanta::ServerPtr, std::map<orvanta::ShareNum, orvanta::ReadData>>> shares;
  auto raw = [&] {
    std::vector<asio::awaitable<void>> reads, writes;
    for (const auto& [server, held] : shares) {
      reads.push_back(
          [](orvanta::StorageServerPtr ss, orvanta::StorageIndex si) -> asio::awaitable<void> {
            orvanta::ReadVector first{{0, 4000}};
            co_await ss->slot_readv(si, {}, std::move(first));
          }(server->get_storage_server(), si));
    }
    run_all(g.io, std::move(reads));
    // The one signature a publish makes, over a prefix of its size.
    orvanta::crypto::rsa::sign_data(*file->get_privkey(), Bytes(123, 'p'));
    for (const auto& [server, held] : shares) {
      orvanta::ClientTestAndWriteVectorsForShares tw;
      for (const auto& [shnum, data] : held) tw[shnum].write = {{0, data.at(0)}};
      orvanta::SlotSecrets secrets{file->get_write_enabler(*server),
                                   file->get_renewal_secret(*server),
                                   file->get_cancel_secret(*server)};
      writes.push_back([](orvanta::StorageServerPtr ss, orvanta::StorageIndex si,
                          orvanta::SlotSecrets secrets,
                          orvanta::ClientTestAndWriteVectorsForShares tw) -> asio::awaitable<void> {
        auto r =
            co_await ss->slot_testv_and_readv_and_writev(si, std::move(secrets), std::move(tw), {});
        if (!r.applied) throw std::runtime_error("raw write refused");
      }(server->get_storage_server(), si, std::move(secrets), std::move(tw)));
    }
    run_all(g.io, std::move(writes));
  };
  ours();  // warms the connections
  for (const auto& server : g.broker->servers) {
    auto held = run(g.io, server->get_storage_server()->slot_readv(si, {}, {{0, 1 << 20}}));
    shares.emplace_back(server, std::move(held));
  }
  raw();
  // Interleaved, so that both sides see the same load.
  Samples o, r;
  const std::string load_before = bench::load_average();
  for (int i = 0; i < SMALL_ROUNDS; ++i) {
    o.seconds.push_back(timed(ours));
    r.seconds.push_back(timed(raw));
  }
  std::printf("(a) 1 KB format-0 map update + publish, 3 of 10, %d storage nodes over HTTPS,\n",
              NODES);
  std::printf("    %d interleaved rounds (load average %s before, %s after)\n", SMALL_ROUNDS,
              load_before.c_str(), bench::load_average().c_str());
  std::printf("    ours     best %7.2f ms  median %7.2f ms  spread %6s\n", o.best() * 1e3,
              o.median() * 1e3, o.spread().c_str());
  std::printf("    raw      best %7.2f ms  median %7.2f ms  spread %6s\n", r.best() * 1e3,
              r.median() * 1e3, r.spread().c_str());
  std::printf("    ours/raw best %5.2fx  median %5.2fx (goal <= 1.3x): %s\n", o.best() / r.best(),
              o.median() / r.median(), bench::verdict(o.best() / r.best(), 1.3));
}

struct Measure {
  double seconds = 0;  // with the sync after it
  double sync = 0;
  double stall = 0;
  double turn_cpu = 0;  // the most CPU the loop spent between two turns of the watch
  long peak_kb = 0;
  bench::CpuUse cpu;
};

// Times `op` on the grid's loop with the stall watch beside it, then the
// sync of what the nodes wrote, and the CPU it took on the loop, on the
// other threads and on the nodes.
Measure measured(Grid& g, const bench::StorageNodes& nodes, asio::awaitable<void> op) {
  malloc_trim(0);  // what the last round freed does not count as this one's
  bench::reset_peak_rss();
  auto running = std::make_shared<bool>(true);
  auto worst = std::make_shared<double>(0), turn_cpu = std::make_shared<double>(0);
  asio::co_spawn(g.io, bench::watch_stalls(running, worst, turn_cpu), asio::detached);
  bench::CpuMeter meter(nodes.pids());
  meter.start();
  const auto start = bench::Steady::now();
  run(g.io, std::move(op));
  const double op_seconds = bench::seconds_since(start);
  Measure m;
  m.peak_kb = bench::status_kb("VmHWM");
  // A turn more of the watch, which sees a stall at the very end only then.
  // It ends before the sync: the loop does not run meanwhile, and that
  // wait is no stall of the client's.
  run(g.io, [](Grid& g) -> asio::awaitable<void> {
    asio::steady_timer pause(g.io, std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }(g));
  *running = false;
  m.stall = *worst;
  m.turn_cpu = *turn_cpu;
  const auto synced = bench::Steady::now();
  for (const auto& d : nodes.dirs()) bench::sync_tree(d);
  m.sync = bench::seconds_since(synced);
  m.seconds = op_seconds + m.sync;
  m.cpu = meter.stop();
  return m;
}

// The rounds of one side of (b).
struct Side {
  std::vector<Measure> rounds;
  double best() const {
    double b = 1e9;
    for (const auto& m : rounds) b = std::min(b, m.seconds);
    return b;
  }
  double longest_stall() const {
    double w = 0;
    for (const auto& m : rounds) w = std::max(w, m.stall);
    return w;
  }
  long peak_kb() const {
    long p = 0;
    for (const auto& m : rounds) p = std::max(p, m.peak_kb);
    return p;
  }
  void print(const char* name) const {
    const double mb = LARGE / 1e6;
    double worst = 0, stall = 0, turn_cpu = 0;
    long peak = 0;
    const Measure* fastest = &rounds.front();
    for (const auto& m : rounds) {
      worst = std::max(worst, m.seconds);
      stall = std::max(stall, m.stall);
      turn_cpu = std::max(turn_cpu, m.turn_cpu);
      peak = std::max(peak, m.peak_kb);
      if (m.seconds < fastest->seconds) fastest = &m;
    }
    std::printf(
        "    %-16s %6.1f MB/s (slowest %5.1f, sync %.2f s of the fastest)  peak RSS %6.1f MiB\n",
        name, mb / best(), mb / worst, fastest->sync, static_cast<double>(peak) / 1024.0);
    if (stall > 0)
      std::printf(
          "    %-16s longest loop stall %.1f ms (goal <= 50): %s; most loop CPU between two turns "
          "%.1f ms\n",
          "", stall * 1e3, bench::verdict(stall, 0.050), turn_cpu * 1e3);
    std::printf("    %-16s CPU in the fastest: %s\n", "",
                bench::per_mib(fastest->cpu, LARGE / 1048576.0).c_str());
  }
};

void large_file(Grid& g, const bench::StorageNodes& nodes, const fs::path& dir) {
  const fs::path path = dir / "large";
  {
    const Bytes data = random_bytes(LARGE, 9);
    std::ofstream(path, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  const long before_kb = bench::status_kb("VmRSS");

  bench::UploaderClient client;
  client.max_segment_size = 131072;
  client.broker = g.broker;
  auto uploader = std::make_shared<im::Uploader>(std::nullopt, nullptr, nullptr, g.clock);
  uploader->set_client(&client);
  uploader->start_service();

  // Interleaved rounds: a publish of a new file, an immutable upload under
  // a new convergence secret (the same bytes would find their shares
  // there), and restic backup into a new repository. Each starts from
  // empty storage with the page cache written back.
  Side publish, immutable, restic;
  std::string timings;
  const fs::path repo_dir = dir / "restic";
  const std::string load_before = bench::load_average();
  for (int round = 0; round < LARGE_ROUNDS; ++round) {
    auto file = g.new_file();
    auto keypair = orvanta::crypto::rsa::create_signing_keypair(2048);
    nodes.remove_shares();
    ::sync();
    publish.rounds.push_back(measured(
        g, nodes,
        [](std::shared_ptr<mu::MutableFileNode> file, orvanta::crypto::rsa::KeyPair keypair,
           fs::path path) -> asio::awaitable<void> {
          auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
          co_await file->create_with_keys(
              std::move(keypair), std::make_shared<mu::MutableFileHandle>(in), mu::MDMF_FORMAT);
        }(file, std::move(keypair), path)));
    if (publish.rounds.back().seconds <= publish.best()) timings = g.last_publish_timings();

    nodes.remove_shares();
    ::sync();
    immutable.rounds.push_back(
        measured(g, nodes,
                 [](std::shared_ptr<im::Uploader> uploader, fs::path path,
                    int round) -> asio::awaitable<void> {
                   auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
                   co_await uploader->upload(std::make_shared<im::FileHandle>(
                       in, Bytes("secret" + std::to_string(round))));
                 }(uploader, path, round)));

    fs::remove_all(repo_dir);
    const bench::ResticRepo repo(repo_dir);
    if (repo.init().seconds >= 0) {
      ::sync();
      const auto start = bench::Steady::now();
      const bench::ProgramRun backup = repo.backup(path);
      const auto synced = bench::Steady::now();
      bench::sync_tree(repo_dir);
      if (backup.seconds > 0) {
        Measure m;
        m.sync = bench::seconds_since(synced);
        m.seconds = bench::seconds_since(start);
        m.peak_kb = backup.peak_rss_kb;
        m.cpu.program = backup.cpu_seconds;
        restic.rounds.push_back(m);
      }
    }
  }
  run(g.io, uploader->stop_service());
  nodes.remove_shares();
  fs::remove_all(repo_dir);

  std::printf(
      "(b) 64 MiB format-1 first publish, 3 of 10, 128 KiB segments, %d interleaved rounds\n"
      "    (client RSS %.1f MiB before; load average %s before, %s after)\n",
      LARGE_ROUNDS, static_cast<double>(before_kb) / 1024.0, load_before.c_str(),
      bench::load_average().c_str());
  publish.print("publish");
  std::printf("    %-16s seconds in the fastest: %s\n", "", timings.c_str());
  immutable.print("immutable upload");
  if (!restic.rounds.empty()) restic.print("restic backup");
  const double over_immutable = immutable.best() / publish.best();
  std::printf("    speed publish/immutable %5.2fx (goal >= 1x): %s", over_immutable,
              bench::verdict(over_immutable, 1, true));
  if (!restic.rounds.empty())
    std::printf("  publish/restic %5.2fx (goal >= 1x): %s\n", restic.best() / publish.best(),
                bench::verdict(restic.best() / publish.best(), 1, true));
  else
    std::printf("\n    restic is missing or failed (tools/install-deps installs it)\n");
  // N/k times the size: what the writers hold until the one write per share.
  const double goal_mib = 10.0 / 3.0 * LARGE / 1048576.0 + 64;
  const double peak_mib = static_cast<double>(publish.peak_kb()) / 1024.0;
  std::printf("    publish peak RSS %.1f MiB (goal < %.0f MiB): %s\n", peak_mib, goal_mib,
              bench::verdict(peak_mib, goal_mib));
  std::printf(
      "    publish's longest loop stall %.1f ms, the immutable upload's %.1f ms (goal: at most "
      "the upload's): %s\n",
      publish.longest_stall() * 1e3, immutable.longest_stall() * 1e3,
      bench::verdict(publish.longest_stall(), immutable.longest_stall()));
}

}  // namespace

// "a" or "b" runs only that part.
int main(int argc, char** argv) {
  const std::string part = argc > 1 ? argv[1] : "ab";
  platform::tune_allocator();  // as the node does
  bench::ScratchDir dir;
  // Storage nodes first, before this process has any threads.
  bench::StorageNodes nodes(dir.path(), NODES);
  try {
    Grid grid(nodes.nurls);
    if (part.find('a') != std::string::npos) small_file(grid);
    if (part.find('b') != std::string::npos) large_file(grid, nodes, dir.path());
  } catch (const std::exception& e) {
    std::printf("publish benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
