// One share of a 64 MiB format-1 file (3 of 10: about 22 MiB) against one
// storage node process on loopback, over each storage protocol:
//   - written by the format-1 writer (every put, then its one call), with
//     the blocks given at once as a publish codes them and given one by
//     one, against one raw test-and-set call writing the same bytes as one
//     vector;
//   - read back by the share reader region by region (the header, then every
//     block and the other regions, several reads in flight), against one raw
//     slot read of the whole share.
// Prints MB/s of share bytes, the ratios to raw with their goal (at least
// 0.95 each way), and the client's (this process's) peak RSS growth during
// each (goal: under twice the share). The two sides of each comparison
// take turns within every round, the first one changing from round to
// round, so that load and disk write-back meet both alike; the best round
// of each counts, and the ratios of the rounds pair by pair (their median
// and range) show whether a miss is more than noise.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
#include "orvanta/hashtree.h"
#include "orvanta/mutable/keys.h"
#include "orvanta/mutable/layout.h"
#include "orvanta/storage/http_client.h"
#include "orvanta/storage/storage_client.h"
#include "orvanta/testing/mutable.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/hashutil.h"
#include "platform/base/allocator.h"
#include "platform/rpc/tub.h"

// GCC 12 takes the frames of coroutine lambdas for mismatched new/delete
// pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace mu = orvanta::mutable_;
using namespace orvanta;

constexpr int ROUNDS = 15;
constexpr double SPEED_GOAL = 0.95;
constexpr double RSS_GOAL = 2.0;  // times the share
constexpr uint64_t FILE_SIZE = 64 * 1024 * 1024;
constexpr int K = 3, N = 10;
// Reads of the region-by-region read-back in flight at once.
constexpr size_t IN_FLIGHT = 8;

Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n, 0);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(b.data() + i, &v, 8);
  }
  for (; i < n; ++i) b.set(i, static_cast<uint8_t>(rng()));
  return b;
}

const uint64_t SEGSIZE = (mu::DEFAULT_MUTABLE_MAX_SEGMENT_SIZE + K - 1) / K * K;

// Share 0 of the file, as a publish hands its pieces to the writer.
orvanta::testing::PublishedShare make_share() {
  std::mt19937_64 rng(7);
  orvanta::testing::PublishedShare s;
  const uint64_t segments = (FILE_SIZE + SEGSIZE - 1) / SEGSIZE;
  const uint64_t tail = mu::tail_block_size(SEGSIZE, FILE_SIZE, K);
  std::vector<Bytes> leaves;
  for (uint64_t i = 0; i < segments; ++i) {
    s.salts.push_back(random_bytes(rng, SALT_SIZE));
    s.blocks.push_back(random_bytes(rng, i + 1 == segments ? tail : SEGSIZE / K));
    leaves.push_back(util::block_hash(Bytes(s.salts.back()).append(s.blocks.back())));
  }
  HashTree tree(leaves);
  s.block_hash_tree = tree.nodes();
  // The other shares' roots stand in for their own trees.
  std::vector<Bytes> roots{tree.root()};
  for (int i = 1; i < N; ++i) roots.push_back(random_bytes(rng, HASH_SIZE));
  HashTree share_tree(roots);
  for (size_t i : share_tree.needed_hashes(0))
    s.share_hash_chain[static_cast<int>(i)] = share_tree[i];
  s.root_hash = share_tree.root();
  const auto kp = crypto::rsa::create_signing_keypair(2048);
  s.encprivkey = mu::derive_mutable_keys(kp).encprivkey.bytes();
  s.verification_key = crypto::rsa::der_string_from_verifying_key(kp.second);
  s.prefix = mu::pack_mdmf_prefix(1, s.root_hash, K, N, SEGSIZE, FILE_SIZE);
  s.signature = crypto::rsa::sign_data(kp.first, s.prefix);
  return s;
}

const SlotSecrets SECRETS{WriteEnablerSecret(Bytes(32, 'w')), LeaseRenewSecret(Bytes(32, 'r')),
                          LeaseCancelSecret(Bytes(32, 'c'))};

StorageIndex index_of(int protocol, int round, char what) {
  return StorageIndex(Bytes(fmt::format("{}{:02}{}------------", protocol, round, what)));
}

// Lays the share out with the writer (the caller's copies, moved in) and
// sends it: the blocks given at once in `data`, laid out as a publish codes
// them, or without `data` one by one from `s`.
asio::awaitable<void> write_with_writer(StorageServerPtr ss, StorageIndex si,
                                        orvanta::testing::PublishedShare s,
                                        std::shared_ptr<Bytes> data = nullptr) {
  mu::MDMFSlotWriteProxy w(
      mu::SlotWriteParams{ShareNum(0), std::move(ss), si, SECRETS, 1, K, N, SEGSIZE, FILE_SIZE});
  if (data) {
    w.put_share_data(std::move(data), 0, s.salts.size() - 1);
    s.blocks.clear();
  }
  orvanta::testing::put_share(w, std::move(s));
  TestAndWriteResult r = co_await w.finish_publishing();
  if (!r.applied) throw std::runtime_error("the writer's share did not land");
}

// The same bytes in one test-and-set call of one write vector.
asio::awaitable<void> write_raw(IStorageServer& ss, StorageIndex si, Bytes share) {
  ClientTestAndWriteVectors tw;
  tw.test.push_back({0, 1, Bytes()});
  tw.write.push_back({0, std::move(share)});
  ClientTestAndWriteVectorsForShares vectors;
  vectors.emplace(ShareNum(0), std::move(tw));
  ReadVector readv{{0, mu::MDMF_CHECKSTRING_SIZE}};
  auto call = ss.slot_testv_and_readv_and_writev(si, SECRETS, std::move(vectors), std::move(readv));
  TestAndWriteResult r = co_await std::move(call);
  if (!r.applied) throw std::runtime_error("the raw share did not land");
}

asio::awaitable<void> delete_share(IStorageServer& ss, StorageIndex si) {
  ClientTestAndWriteVectorsForShares vectors;
  vectors.emplace(ShareNum(0), ClientTestAndWriteVectors{{}, {}, 0});
  auto call = ss.slot_testv_and_readv_and_writev(si, SECRETS, std::move(vectors), ReadVector());
  co_await std::move(call);
}

// Every region through the reader, `IN_FLIGHT` reads at a time; the bytes
// read.
asio::awaitable<uint64_t> read_by_regions(StorageServerPtr ss, StorageIndex si) {
  mu::MDMFSlotReadProxy r(std::move(ss), std::move(si), ShareNum(0));
  const mu::Verinfo v = co_await r.get_verinfo();
  const uint64_t segments = co_await r.get_num_segments();
  uint64_t got = 0;
  // Job j < segments reads block j; the five after read the other regions.
  const uint64_t jobs = segments + 5;
  uint64_t next = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < jobs) {
      const uint64_t j = next++;
      if (j < segments) {
        auto [block, salt] = co_await r.get_block_and_salt(j);
        got += block.size() + salt.size();
      } else if (j == segments) {
        got += (co_await r.get_blockhashes()).size() * HASH_SIZE;
      } else if (j == segments + 1) {
        got += (co_await r.get_sharehashes()).size() * mu::SHARE_HASH_ENTRY_SIZE;
      } else if (j == segments + 2) {
        got += (co_await r.get_encprivkey()).size();
      } else if (j == segments + 3) {
        got += (co_await r.get_signature()).size();
      } else {
        got += (co_await r.get_verification_key()).size();
      }
    }
  };
  std::vector<asio::awaitable<void>> workers;
  for (size_t i = 0; i < IN_FLIGHT; ++i) workers.push_back(worker());
  co_await util::gather_results(std::move(workers));
  if (got + mu::MDMF_HEADER_SIZE > v.offsets.at("EOF"))
    throw std::runtime_error("the reader read more than the share");
  co_return got;
}

asio::awaitable<Bytes> read_raw(IStorageServer& ss, StorageIndex si, uint64_t size) {
  // Named before the co_await (see deferredutil.h on aggregate temporaries).
  ReadVector readv{{0, size}};
  std::vector<ShareNum> shares{ShareNum(0)};
  auto call = ss.slot_readv(std::move(si), std::move(shares), std::move(readv));
  auto got = co_await std::move(call);
  Bytes whole = std::move(got.at(ShareNum(0)).at(0));
  if (whole.size() != size) throw std::runtime_error("short raw read");
  co_return whole;
}

// Every round's time and CPU, and the largest peak RSS growth of one kind
// of run.
struct Measure {
  bench::Rounds time;
  std::vector<double> seconds;
  std::vector<bench::CpuUse> cpu;
  long rss_kb = 0;
  void add(double t, const bench::CpuUse& used, long rss) {
    time.best = std::min(time.best, t);
    time.worst = std::max(time.worst, t);
    seconds.push_back(t);
    cpu.push_back(used);
    rss_kb = std::max(rss_kb, rss);
  }
  // The median over rounds of the CPU seconds of `part`: the work done,
  // which the machine's load does not change.
  double cpu_median(double bench::CpuUse::*part) const {
    std::vector<double> v;
    for (const auto& c : cpu) v.push_back(c.*part);
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
};

// Runs `op` on the loop; its time, CPU (this process's loop and pool
// threads, the node's) and this process's peak RSS growth go to `m`.
void timed(asio::io_context& io, pid_t node, Measure& m, asio::awaitable<void> op) {
  bench::reset_peak_rss();
  const long before = bench::status_kb("VmRSS");
  bench::CpuMeter meter({node});
  meter.start();
  const auto start = bench::Steady::now();
  bench::run(io, std::move(op));
  const double t = bench::seconds_since(start);
  m.add(t, meter.stop(), bench::status_kb("VmHWM") - before);
}

// Raw time over ours, round by round: median, lowest and highest.
struct Paired {
  double median = 0, low = 0, high = 0;
};
Paired paired(const Measure& ours, const Measure& raw) {
  std::vector<double> r;
  for (size_t i = 0; i < ours.seconds.size() && i < raw.seconds.size(); ++i)
    r.push_back(raw.seconds[i] / ours.seconds[i]);
  std::sort(r.begin(), r.end());
  if (r.empty()) return {};
  return {r[r.size() / 2], r.front(), r.back()};
}

}  // namespace

int main() {
  platform::tune_allocator();  // as the node does
  const fs::path dir = fs::temp_directory_path() / fmt::format("mutable-share-bench-{}", getpid());
  fs::create_directories(dir);
  bool missed = false;
  {
    bench::BothProtocolsNode node(dir / "node");
    const orvanta::testing::PublishedShare share = make_share();

    asio::io_context io{1};
    platform::clock::RealClock clock(io.get_executor());
    auto tub = std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
    tub->start_service();
    platform::rpc::RemoteReferencePtr ref = bench::run(io, tub->get_reference(node.furl));
    storage::StorageClientFactory factory(std::string("tcp"), nullptr);
    storage::StorageClientPtr http_client = factory.create_storage_client(node.nurl, clock);
    const std::vector<std::pair<const char*, StorageServerPtr>> protocols = {
        {"HTTP", std::make_shared<storage::HTTPStorageServer>(http_client)},
        {"remote-object",
         std::make_shared<storage::RemoteObjectStorageServer>([&ref] { return ref; })}};

    // The share as the writer lays it out, for the raw runs.
    const StorageIndex first = index_of(9, 0, 'x');
    bench::run(io, write_with_writer(protocols[0].second, first, share));
    uint64_t eof = 0;
    {
      mu::MDMFSlotReadProxy r(protocols[0].second, first, ShareNum(0));
      eof = bench::run(io, r.get_verinfo()).offsets.at("EOF");
    }
    const Bytes laid_out = bench::run(io, read_raw(*protocols[0].second, first, eof));
    bench::run(io, delete_share(*protocols[0].second, first));
    // The share data region, as a publish hands it over, and the other
    // pieces.
    uint64_t data_size = 0;
    for (size_t i = 0; i < share.blocks.size(); ++i)
      data_size += share.salts[i].size() + share.blocks[i].size();
    const Bytes share_data = laid_out.substr(mu::MDMF_DATA_OFFSET, data_size);
    orvanta::testing::PublishedShare rest = share;
    rest.blocks.clear();

    struct Figures {
      Measure writer, by_blocks, raw_write, reader, raw_read;
    };
    const std::string load_before = bench::load_average();
    std::vector<Figures> figures(protocols.size());
    for (int round = 0; round < ROUNDS; ++round) {
      for (size_t p = 0; p < protocols.size(); ++p) {
        IStorageServer& ss = *protocols[p].second;
        Figures& f = figures[p];
        const StorageIndex by_writer = index_of(static_cast<int>(p), round, 'w');
        const StorageIndex by_raw = index_of(static_cast<int>(p), round, 'r');
        const StorageIndex by_blocks = index_of(static_cast<int>(p), round, 'b');
        // The copies each side takes are made untimed, before any runs.
        orvanta::testing::PublishedShare pieces = rest, blocks = share;
        auto data = std::make_shared<Bytes>(share_data);
        Bytes copy = laid_out;
        auto ours_write = [&] {
          timed(io, node.pid, f.writer,
                write_with_writer(protocols[p].second, by_writer, std::move(pieces),
                                  std::move(data)));
        };
        auto blocks_write = [&] {
          timed(io, node.pid, f.by_blocks,
                write_with_writer(protocols[p].second, by_blocks, std::move(blocks)));
        };
        auto raw_write = [&] {
          timed(io, node.pid, f.raw_write, write_raw(ss, by_raw, std::move(copy)));
        };
        uint64_t got = 0;
        auto ours_read = [&] {
          timed(io, node.pid, f.reader, [&]() -> asio::awaitable<void> {
            got = co_await read_by_regions(protocols[p].second, by_writer);
          }());
        };
        auto raw_read = [&] {
          timed(io, node.pid, f.raw_read, [&]() -> asio::awaitable<void> {
            if (co_await read_raw(ss, by_raw, eof) != laid_out)
              throw std::runtime_error("the raw read is not the share");
          }());
        };
        if (round % 2 == 0) {
          ours_write();
          blocks_write();
          raw_write();
          ours_read();
          raw_read();
        } else {
          raw_write();
          blocks_write();
          ours_write();
          raw_read();
          ours_read();
        }
        if (got < eof - mu::MDMF_DATA_OFFSET) throw std::runtime_error("the reader fell short");
        bench::run(io, delete_share(ss, by_writer));
        bench::run(io, delete_share(ss, by_blocks));
        bench::run(io, delete_share(ss, by_raw));
      }
    }

    const double mb = static_cast<double>(eof) / 1e6;
    std::printf(
        "one share of a 64 MiB format-1 file, 3 of 10: %.1f MB; best of %d rounds, the sides "
        "taking turns (spread: worst over best); %zu reads in flight; load %s before, %s after\n",
        mb, ROUNDS, IN_FLIGHT, load_before.c_str(), bench::load_average().c_str());
    std::printf("%-14s %-17s %8s %6s  %-34s %-18s %s\n", "protocol", "", "MB/s", "spread",
                "best raw/ours (goal)", "by round: median", "client RSS + (goal)");
    for (size_t p = 0; p < protocols.size(); ++p) {
      const Figures& f = figures[p];
      auto line = [&](const char* what, const Measure& m, const Measure* raw) {
        const double share_x = static_cast<double>(m.rss_kb) * 1024 / static_cast<double>(eof);
        std::string ratio, rounds;
        if (raw) {
          const double r = raw->time.best / m.time.best;
          const Paired pr = paired(m, *raw);
          ratio = fmt::format("{:.2f}x (goal >= {:.2f}x): {}", r, SPEED_GOAL,
                              bench::verdict(r, SPEED_GOAL, true));
          rounds = fmt::format("{:.2f} ({:.2f}-{:.2f})", pr.median, pr.low, pr.high);
          if (r < SPEED_GOAL || share_x >= RSS_GOAL) missed = true;
        }
        const std::string rss_goal = raw ? fmt::format(" (goal < {:.0f}x): {}", RSS_GOAL,
                                                       share_x < RSS_GOAL ? "met" : "not met")
                                         : "";
        std::printf("%-14s %-17s %8.1f %6s  %-34s %-18s %5.1f MiB %.2fx share%s\n",
                    protocols[p].first, what, mb / m.time.best, m.time.spread().c_str(),
                    ratio.c_str(), rounds.c_str(), static_cast<double>(m.rss_kb) / 1024, share_x,
                    rss_goal.c_str());
      };
      line("write: writer", f.writer, &f.raw_write);
      line("write: by blocks", f.by_blocks, &f.raw_write);
      line("write: raw", f.raw_write, nullptr);
      line("read: by regions", f.reader, &f.raw_read);
      line("read: raw", f.raw_read, nullptr);
    }
    // The work behind each row, which the load does not change: CPU per
    // share, median of the rounds (the node's counted in 10 ms ticks).
    std::printf("%-14s %-17s %9s %9s %9s\n", "CPU ms", "", "loop", "pool", "node");
    for (size_t p = 0; p < protocols.size(); ++p) {
      const Figures& f = figures[p];
      for (const auto& [what, m] :
           {std::pair{"write: writer", &f.writer}, std::pair{"write: by blocks", &f.by_blocks},
            std::pair{"write: raw", &f.raw_write}, std::pair{"read: by regions", &f.reader},
            std::pair{"read: raw", &f.raw_read}})
        std::printf("%-14s %-17s %9.1f %9.1f %9.1f\n", protocols[p].first, what,
                    m->cpu_median(&bench::CpuUse::loop) * 1e3,
                    m->cpu_median(&bench::CpuUse::pool) * 1e3,
                    m->cpu_median(&bench::CpuUse::storage) * 1e3);
    }
    ref.reset();
    http_client->shutdown();
    bench::run(io, tub->stop());
  }
  fs::remove_all(dir);
  std::printf("%s\n", missed ? "goals missed: see the rows marked so" : "all goals met");
  return 0;
}
