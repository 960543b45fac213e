// Directories on 10 storage node processes over HTTPS, in one run:
// (a) 10,000-entry directories of both formats: `list` against a raw read of
//     the backing file, `set_uri` of one child against a raw read and an
//     overwrite with the same new bytes (the backing file's own modify, which
//     reads and writes over one map update as `set_uri` does), packing with
//     one changed entry against a fresh pack, and the client's peak RSS;
// (b) a tree of 100 directories of 100 files: the manifest and the deep
//     statistics against the same 101 listings issued by hand, as many at
//     once as the walk lists ahead, and `restic ls` of a snapshot of a tree
//     of the same shape; map updates and retrieves per directory and the
//     longest loop stall of each walk;
// (c) two clients, each on a loop and connections of its own, adding 100
//     children each to one directory at full speed: retries, back-off time,
//     adds that gave up, and whether each add that succeeded is listed once.
//
// The files are capabilities made here (a walk and a listing never read
// them), so that the tree is made in seconds.
//
// Usage: dirnode_bench [parts]   (default "abc": all three)
#include <any>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_loop.h"
#include "bench_nodes.h"
#include "bench_util.h"
#include "orvanta/deep_stats.h"
#include "orvanta/dirnode.h"
#include "orvanta/history.h"
#include "orvanta/key_generator.h"
#include "orvanta/mutable/common.h"
#include "orvanta/mutable/filenode.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/mutable/retrieve.h"
#include "orvanta/mutable/servermap.h"
#include "orvanta/nodemaker.h"
#include "orvanta/secret_holder.h"
#include "orvanta/uri.h"
#include "orvanta/util/deferredutil.h"
#include "platform/base/allocator.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace mu = orvanta::mutable_;
using orvanta::Bytes;
using orvanta::Children;
using orvanta::DirectoryNode;
using orvanta::Metadata;
using orvanta::NodePtr;

constexpr int kStorageNodes = 10;
constexpr int kBigDirectory = 10000;
constexpr int kTreeDirectories = 100;
constexpr int kTreeFiles = 100;
constexpr int kAddsPerClient = 100;
constexpr int kRounds = 5;

using bench::run;

// One client node: a loop, HTTPS connections to every storage node, and a
// node maker over them.
struct ClientNode {
  asio::io_context io{1};
  platform::clock::RealClock clock{io.get_executor()};
  std::shared_ptr<orvanta::History> history = std::make_shared<orvanta::History>();
  std::shared_ptr<orvanta::NodeMaker> maker;

  explicit ClientNode(const std::vector<std::string>& nurls) {
    maker = std::make_shared<orvanta::NodeMaker>(
        bench::http_broker(io, clock, nurls),
        std::make_shared<orvanta::SecretHolder>(Bytes(32, 'L'), Bytes(32, 'C')), history, nullptr,
        nullptr,
        orvanta::ClientEncodingParameters{.k = 3, .happy = 7, .n = 10, .max_segment_size = 131072},
        orvanta::SDMF_VERSION, std::make_shared<orvanta::KeyGenerator>(), clock);
  }

  std::shared_ptr<DirectoryNode> directory(const Bytes& cap) {
    return std::dynamic_pointer_cast<DirectoryNode>(maker->create_from_cap(cap));
  }

  // The serial number of the latest map update and retrieve (one counter
  // each across the process), -1 before the first.
  std::pair<int, int> operation_counters() const {
    std::pair<int, int> out{-1, -1};
    for (const auto& s : history->list_all_mapupdate_statuses())
      out.first =
          std::max(out.first, std::dynamic_pointer_cast<mu::UpdateStatus>(s)->get_counter());
    for (const auto& s : history->list_all_retrieve_statuses())
      out.second =
          std::max(out.second, std::dynamic_pointer_cast<mu::RetrieveStatus>(s)->get_counter());
    return out;
  }
};

// The capability of an immutable file of `size` bytes that exists only as
// a string: a listing never reads it.
Bytes file_cap(std::mt19937_64& rng, uint64_t size) {
  auto random = [&](size_t n) {
    Bytes b(n, 0);
    for (size_t i = 0; i < n; ++i) b.udata()[i] = static_cast<uint8_t>(rng());
    return b;
  };
  return orvanta::CHKFileURI(orvanta::ReadKey(random(16)), random(32), 3, 10, size).to_string();
}

// `count` file children named "<prefix>NNNNN", linked now.
Children files(orvanta::NodeMaker& maker, std::mt19937_64& rng, int count,
               const std::string& prefix, double now) {
  Children out;
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%05d", prefix.c_str(), i);
    out.emplace(name, std::make_pair(maker.create_from_cap(file_cap(rng, 1000 + rng() % 100000)),
                                     orvanta::update_metadata(std::nullopt, std::nullopt, now)));
  }
  return out;
}

std::shared_ptr<DirectoryNode> as_dirnode(const orvanta::DirectoryNodePtr& dir) {
  return std::dynamic_pointer_cast<DirectoryNode>(dir);
}

std::shared_ptr<mu::MutableFileNode> backing(const DirectoryNode& dir) {
  return std::dynamic_pointer_cast<mu::MutableFileNode>(dir.get_filenode());
}

// Prints ours/peer of the best rounds against the goal ratio (at most
// `goal`; with `below`, under it).
void print_ratio(const char* what, const bench::Rounds& ours, const char* peer_name,
                 const bench::Rounds& peer, double goal, bool below = false) {
  const double ratio = ours.best / peer.best;
  const bool met = below ? ratio < goal : ratio <= goal;
  std::printf("    %-22s %8.1f ms %5s  %-24s %8.1f ms %5s  ratio %5.2f (goal %s %.1f): %s\n", what,
              ours.best * 1e3, ours.spread().c_str(), peer_name, peer.best * 1e3,
              peer.spread().c_str(), ratio, below ? "<" : "<=", goal, met ? "met" : "NOT met");
}

// Folds one timed round into `r`.
void add_round(bench::Rounds& r, double seconds) {
  r.best = std::min(r.best, seconds);
  r.worst = std::max(r.worst, seconds);
}

template <typename Fn>
double timed(Fn fn) {
  const auto start = bench::Steady::now();
  fn();
  return bench::seconds_since(start);
}

// The largest peak RSS (MiB) seen by peak_of().
struct Peak {
  double mib = 0;
};

// Runs `fn` and raises `peak` to this process's peak RSS meanwhile.
template <typename Fn>
void peak_of(Peak& peak, Fn fn) {
  bench::reset_peak_rss();
  fn();
  peak.mib = std::max(peak.mib, bench::status_kb("VmHWM") / 1024.0);
}

// --- (a) ------------------------------------------------------------------------------

void big_directory(ClientNode& c, int format) {
  std::mt19937_64 rng(format + 1);
  const double now = c.clock.now();
  auto dir = as_dirnode(run(c.io, c.maker->create_new_mutable_directory(
                                      files(*c.maker, rng, kBigDirectory, "file-", now), format)));
  auto file = backing(*dir);
  std::printf("(a) %d entries, format %d: %.2f MB of contents\n", kBigDirectory, format,
              run(c.io, file->download_best_version()).size() / 1e6);

  bench::Rounds list, raw_read, set_uri, raw_write;
  Peak list_peak, set_uri_peak;
  for (int r = 0; r < kRounds; ++r) {
    {
      // The listing is dropped after the clock stops.
      Children listed;
      peak_of(list_peak, [&] { add_round(list, timed([&] { listed = run(c.io, dir->list()); })); });
      if (listed.size() != static_cast<size_t>(kBigDirectory))
        std::printf("    list gave %zu entries\n", listed.size());
    }
    add_round(raw_read, timed([&] { run(c.io, file->download_best_version()); }));

    const std::string name = "file-0" + std::to_string(1000 + r);
    const Bytes cap = file_cap(rng, 4242);
    const Bytes before = run(c.io, file->download_best_version());
    peak_of(set_uri_peak,
            [&] { add_round(set_uri, timed([&] { run(c.io, dir->set_uri(name, cap)); })); });
    // The raw side reads the file and writes the contents it held before
    // set_uri (the child's old capability: a real change, as writing back
    // what was read would write nothing), over the one map update of its
    // read, as set_uri does.
    add_round(raw_write, timed([&] {
                run(c.io, file->modify([&before](const Bytes&, const orvanta::ServerMapPtr&, bool) {
                  return std::optional<Bytes>(before);
                }));
              }));
    if (run(c.io, file->download_best_version()) != before)
      std::printf("    the raw write did not land\n");
  }
  print_ratio("list", list, "raw read", raw_read, 2);
  print_ratio("set_uri of one child", set_uri, "raw read + overwrite", raw_write, 2);

  // Packing: every entry fresh, against all but one written from the bytes
  // they were read from.
  const Children children = run(c.io, dir->list());
  orvanta::DirEntries entries = run(c.io, dir->read_entries());
  const std::optional<orvanta::WriteKey> key = dir->writekey();
  bench::Rounds fresh, changed;
  for (int r = 0; r < 5; ++r) {
    add_round(fresh, timed([&] { orvanta::pack_children(children, key); }));
    orvanta::DirEntry& one = entries.at("file-00042");
    one.node = c.maker->create_from_cap(file_cap(rng, 77));
    one.packed.reset();
    add_round(changed, timed([&] { orvanta::pack_entries(entries, key); }));
  }
  const double share = 100 * changed.best / fresh.best;
  std::printf(
      "    pack, one entry changed %6.2f ms %5s  fresh pack %6.2f ms %5s  %4.1f%% (goal < 10%%): "
      "%s\n",
      changed.best * 1e3, changed.spread().c_str(), fresh.best * 1e3, fresh.spread().c_str(), share,
      share < 10 ? "met" : "NOT met");
  const double peak = std::max(list_peak.mib, set_uri_peak.mib);
  std::printf("    client peak RSS: list %.1f MiB, set_uri %.1f MiB (goal < 64 MiB): %s\n",
              list_peak.mib, set_uri_peak.mib, peak < 64 ? "met" : "NOT met");
}

// --- (b) ------------------------------------------------------------------------------

struct Walk {
  bench::Rounds rounds;
  // The longest wait of a 10 ms timer on the client's loop over all rounds,
  // and the most CPU time the loop's thread spent between two of its ticks:
  // on a loaded machine the first also counts time the thread was not
  // running at all, the second only work done on the loop.
  double stall = 0;
  double stall_cpu = 0;
  double loop_cpu = 1e9;  // the least CPU time of the loop's thread in one round
  // The longest time to drop a walk's result, after the watch: that is up to
  // whoever holds it (the gateway keeps it until its handle expires).
  double drop = 0;
  std::pair<int, int> operations{0, 0};  // map updates, retrieves in the last round
};

// Times `op` (which gives the walk's result, if any) on the client's loop
// with the stall watch beside it.
template <typename Op>
void walk_round(ClientNode& c, Walk& w, Op op) {
  auto running = std::make_shared<bool>(true);
  auto worst = std::make_shared<double>(0);
  auto worst_cpu = std::make_shared<double>(0);
  asio::co_spawn(c.io, bench::watch_stalls(running, worst, worst_cpu), asio::detached);
  const auto before = c.operation_counters();
  const double cpu_before = bench::thread_cpu_seconds();
  std::any result;
  add_round(w.rounds, timed([&] { result = run(c.io, op()); }));
  w.loop_cpu = std::min(w.loop_cpu, bench::thread_cpu_seconds() - cpu_before);
  const auto after = c.operation_counters();
  *running = false;
  bench::run(c.io, [](platform::clock::RealClock& clock) -> asio::awaitable<void> {
    co_await clock.sleep(0.02);  // lets the watch see the flag
  }(c.clock));
  w.stall = std::max(w.stall, *worst);
  w.stall_cpu = std::max(w.stall_cpu, *worst_cpu);
  w.operations = {after.first - before.first, after.second - before.second};
  w.drop = std::max(w.drop, timed([&] { result.reset(); }));
}

// Directories a walk lists ahead of its visit (as the directory node does).
constexpr size_t kListingsAhead = 8;

// Lists the next directory of `dirs` not yet taken until none is left.
asio::awaitable<void> list_in_turn(std::shared_ptr<std::vector<orvanta::DirectoryNodePtr>> dirs,
                                   std::shared_ptr<size_t> next) {
  while (*next < dirs->size()) co_await (*dirs)[(*next)++]->list();
}

// The walk's listings by hand: the top directory, then its subdirectories,
// kListingsAhead at a time.
asio::awaitable<std::any> by_hand(std::shared_ptr<DirectoryNode> root) {
  Children top = co_await root->list();
  auto dirs = std::make_shared<std::vector<orvanta::DirectoryNodePtr>>();
  for (const auto& [name, child] : top)
    if (auto sub = std::dynamic_pointer_cast<orvanta::IDirectoryNode>(child.first))
      dirs->push_back(std::move(sub));
  auto next = std::make_shared<size_t>(0);
  std::vector<asio::awaitable<void>> listers;
  for (size_t i = 0; i < kListingsAhead; ++i) listers.push_back(list_in_turn(dirs, next));
  co_await orvanta::util::gather_results(std::move(listers));
  co_return std::any();
}

asio::awaitable<std::any> finished(std::shared_ptr<orvanta::Monitor> monitor) {
  co_return co_await monitor->when_done();
}

void tree(ClientNode& c, const fs::path& scratch) {
  std::mt19937_64 rng(7);
  const double now = c.clock.now();
  Children top;
  for (int d = 0; d < kTreeDirectories; ++d) {
    Children children = files(*c.maker, rng, kTreeFiles, "file-", now);
    char name[32];
    std::snprintf(name, sizeof name, "dir-%03d", d);
    top.emplace(name,
                std::make_pair(
                    NodePtr(run(c.io, c.maker->create_new_mutable_directory(std::move(children)))),
                    orvanta::update_metadata(std::nullopt, std::nullopt, now)));
  }
  auto root = as_dirnode(run(c.io, c.maker->create_new_mutable_directory(top)));

  // The peer: a snapshot of a tree of the same shape, small files.
  const fs::path local = scratch / "tree";
  for (int d = 0; d < kTreeDirectories; ++d) {
    char name[32];
    std::snprintf(name, sizeof name, "dir-%03d", d);
    fs::create_directories(local / name);
    for (int f = 0; f < kTreeFiles; ++f) {
      char file[32];
      std::snprintf(file, sizeof file, "file-%05d", f);
      std::ofstream(local / name / file) << "file " << d << "/" << f << "\n";
    }
  }
  const bench::ResticRepo repo(scratch / "restic");
  const bool restic = repo.init().seconds >= 0 && repo.backup(local).seconds >= 0;

  Walk hand, manifest, stats;
  bench::Rounds ls;
  for (int r = 0; r < kRounds; ++r) {
    walk_round(c, hand, [&] { return by_hand(root); });
    walk_round(c, manifest, [&] { return finished(root->build_manifest()); });
    walk_round(c, stats, [&] { return finished(root->start_deep_stats()); });
    if (restic) add_round(ls, repo.run({"ls", "latest"}).seconds);
  }
  std::printf("(b) %d directories of %d files, one listing each\n", kTreeDirectories, kTreeFiles);
  print_ratio("manifest", manifest.rounds, "101 listings by hand", hand.rounds, 1.2);
  print_ratio("deep statistics", stats.rounds, "101 listings by hand", hand.rounds, 1.2);
  if (restic) {
    print_ratio("manifest", manifest.rounds, "restic ls", ls, 1, true);
  } else {
    std::printf("    restic did not run\n");
  }
  const int dirs = kTreeDirectories + 1;
  for (auto [what, w] : {std::pair("by hand", &hand), std::pair("manifest", &manifest),
                         std::pair("deep statistics", &stats)}) {
    const bool one_each = w->operations.first == dirs && w->operations.second == dirs;
    std::printf(
        "    %-16s map updates %d, retrieves %d for %d directories (goal one each: %s); longest "
        "loop stall %.1f ms (goal <= 50): %s, of it on the loop's CPU at most %.1f ms; loop CPU "
        "%.0f ms a walk; dropping the result %.1f ms\n",
        what, w->operations.first, w->operations.second, dirs, one_each ? "met" : "NOT met",
        w->stall * 1e3, bench::verdict(w->stall * 1e3, 50), w->stall_cpu * 1e3, w->loop_cpu * 1e3,
        w->drop * 1e3);
  }
}

// --- (c) ------------------------------------------------------------------------------

struct Adds {
  std::set<std::string> succeeded;
  int gave_up = 0;
  int failed = 0;  // any other failure
  int retries = 0;
  double backoff = 0;
  double seconds = 0;
};

asio::awaitable<void> add_all(std::shared_ptr<DirectoryNode> dir, std::string prefix,
                              std::vector<Bytes> caps, Adds& out) {
  for (size_t i = 0; i < caps.size(); ++i) {
    const std::string name = prefix + std::to_string(i);
    try {
      co_await dir->set_uri(name, caps[i]);
      out.succeeded.insert(name);
    } catch (const mu::UncoordinatedWriteError&) {
      ++out.gave_up;
    } catch (const std::exception& e) {
      ++out.failed;
      std::fprintf(stderr, "add %s: %s\n", name.c_str(), e.what());
    }
  }
}

void two_writers(const std::vector<std::string>& nurls) {
  ClientNode one(nurls), two(nurls);
  auto made = as_dirnode(run(one.io, one.maker->create_new_mutable_directory()));
  const Bytes cap = *made->get_uri();
  std::shared_ptr<DirectoryNode> dirs[2] = {made, two.directory(cap)};
  ClientNode* clients[2] = {&one, &two};
  Adds adds[2];
  std::vector<Bytes> caps[2];
  std::mt19937_64 rng(11);
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < kAddsPerClient; ++i) caps[k].push_back(file_cap(rng, 5000 + i));
    // Each back-off the modify loop waits is drawn here: counted and summed.
    auto normal = mu::default_normal_generator();
    Adds& a = adds[k];
    backing(*dirs[k])->set_normal_generator([normal, &a](double mean, double stddev) {
      const double delay = normal(mean, stddev);
      ++a.retries;
      a.backoff += delay;
      return delay;
    });
  }
  std::vector<std::thread> threads;
  const auto start = bench::Steady::now();
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back([&, k] {
      run(clients[k]->io, add_all(dirs[k], k == 0 ? "one-" : "two-", caps[k], adds[k]));
      adds[k].seconds = bench::seconds_since(start);
    });
  }
  for (auto& t : threads) t.join();

  const Bytes contents = run(one.io, backing(*dirs[0])->download_best_version());
  std::map<std::string, int> listed;
  for (const auto& e : orvanta::split_entries(contents, dirs[0]->writekey(), false))
    ++listed[e.name];
  std::printf("(c) two clients adding %d children each to one directory\n", kAddsPerClient);
  for (int k = 0; k < 2; ++k) {
    const Adds& a = adds[k];
    int once = 0, missing = 0, twice = 0;
    for (const auto& name : a.succeeded) {
      auto it = listed.find(name);
      if (it == listed.end()) {
        ++missing;
      } else if (it->second == 1) {
        ++once;
      } else {
        ++twice;
      }
    }
    int landed_anyway = 0;
    for (int i = 0; i < kAddsPerClient; ++i) {
      const std::string name = (k == 0 ? "one-" : "two-") + std::to_string(i);
      if (!a.succeeded.count(name) && listed.count(name)) ++landed_anyway;
    }
    std::printf(
        "    client %d: %.1f s, %zu succeeded (%d listed once, %d missing, %d more than once; goal "
        "each listed once: %s), %d gave up (%d of them listed), %d other failures, %d retries, "
        "%.1f s of back-off\n",
        k + 1, a.seconds, a.succeeded.size(), once, missing, twice,
        missing + twice == 0 ? "met" : "NOT met", a.gave_up, landed_anyway, a.failed, a.retries,
        a.backoff);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string parts = argc > 1 ? argv[1] : "abc";
  auto part = [&](char p) { return parts.find(p) != std::string::npos; };
  platform::tune_allocator();  // as the node does
  bench::ScratchDir scratch;
  // The storage processes are forked before this process has any threads.
  bench::StorageNodes nodes(scratch.path() / "nodes", kStorageNodes);
  std::printf("%d storage node processes over HTTPS; load %s\n", kStorageNodes,
              bench::load_average().c_str());
  {
    ClientNode c(nodes.nurls);
    std::printf("client RSS at the start %.1f MiB\n", bench::status_kb("VmRSS") / 1024.0);
    if (part('a'))
      for (int format : {orvanta::SDMF_VERSION, orvanta::MDMF_VERSION}) big_directory(c, format);
    if (part('b')) tree(c, scratch.path());
  }
  if (part('c')) two_writers(nodes.nurls);
  std::printf("load %s\n", bench::load_average().c_str());
  return 0;
}
