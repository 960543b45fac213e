// One share of a 64 MiB format-1 file (3 of 10: about 22 MiB) against one
// storage node process on loopback, over each storage protocol:
//   - written by the format-1 writer (every put, then its one call), against
//     one raw test-and-set call writing the same bytes as one vector;
//   - read back by the share reader region by region (the header, then every
//     block and the other regions, several reads in flight), against one raw
//     slot read of the whole share.
// Prints MB/s of share bytes, the ratios to raw, and the client's (this
// process's) peak RSS growth during each.
#include <fmt/format.h>
#include <unistd.h>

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
#include "platform/rpc/tub.h"

// GCC 12 takes the frames of coroutine lambdas for mismatched new/delete
// pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace mu = orvanta::mutable_;
using namespace orvanta;

constexpr int ROUNDS = 5;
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
  s.encprivkey = mu::derive_mutable_keys(kp).encprivkey;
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

// Lays the share out with the writer (the caller's copy, moved in) and
// sends it.
asio::awaitable<void> write_with_writer(StorageServerPtr ss, StorageIndex si,
                                        orvanta::testing::PublishedShare s) {
  mu::MDMFSlotWriteProxy w(
      mu::SlotWriteParams{ShareNum(0), std::move(ss), si, SECRETS, 1, K, N, SEGSIZE, FILE_SIZE});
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

// The best time and the largest peak RSS growth of one kind of run.
struct Measure {
  bench::Rounds time;
  long rss_kb = 0;
  void add(double seconds, long rss) {
    time.best = std::min(time.best, seconds);
    time.worst = std::max(time.worst, seconds);
    rss_kb = std::max(rss_kb, rss);
  }
};

void timed(asio::io_context& io, Measure& m, asio::awaitable<void> op) {
  bench::reset_peak_rss();
  const long before = bench::status_kb("VmRSS");
  const auto start = bench::Steady::now();
  bench::run(io, std::move(op));
  const double t = bench::seconds_since(start);
  m.add(t, bench::status_kb("VmHWM") - before);
}

}  // namespace

int main() {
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

    struct Figures {
      Measure writer, raw_write, reader, raw_read;
    };
    std::vector<Figures> figures(protocols.size());
    for (int round = 0; round < ROUNDS; ++round) {
      for (size_t p = 0; p < protocols.size(); ++p) {
        IStorageServer& ss = *protocols[p].second;
        Figures& f = figures[p];
        const StorageIndex by_writer = index_of(static_cast<int>(p), round, 'w');
        const StorageIndex by_raw = index_of(static_cast<int>(p), round, 'r');
        orvanta::testing::PublishedShare pieces = share;
        timed(io, f.writer, write_with_writer(protocols[p].second, by_writer, std::move(pieces)));
        Bytes copy = laid_out;
        timed(io, f.raw_write, write_raw(ss, by_raw, std::move(copy)));
        uint64_t got = 0;
        timed(io, f.reader, [&]() -> asio::awaitable<void> {
          got = co_await read_by_regions(protocols[p].second, by_writer);
        }());
        timed(io, f.raw_read, [&]() -> asio::awaitable<void> {
          if (co_await read_raw(ss, by_raw, eof) != laid_out)
            throw std::runtime_error("the raw read is not the share");
        }());
        if (got < eof - mu::MDMF_DATA_OFFSET) throw std::runtime_error("the reader fell short");
        bench::run(io, delete_share(ss, by_writer));
        bench::run(io, delete_share(ss, by_raw));
      }
    }

    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    const double mb = static_cast<double>(eof) / 1e6;
    std::printf(
        "one share of a 64 MiB format-1 file, 3 of 10: %.1f MB; best of %d rounds "
        "(spread: worst over best); %zu reads in flight; load %s\n",
        mb, ROUNDS, IN_FLIGHT, load.c_str());
    std::printf("%-14s %-22s %9s %7s %7s %12s %9s\n", "protocol", "", "MB/s", "spread", "/ raw",
                "client RSS +", "/ share");
    for (size_t p = 0; p < protocols.size(); ++p) {
      const Figures& f = figures[p];
      auto line = [&](const char* what, const Measure& m, const Measure& raw) {
        std::printf("%-14s %-22s %9.1f %7s %7.2f %8.1f MiB %9.2f\n", protocols[p].first, what,
                    mb / m.time.best, m.time.spread().c_str(), raw.time.best / m.time.best,
                    static_cast<double>(m.rss_kb) / 1024,
                    static_cast<double>(m.rss_kb) * 1024 / static_cast<double>(eof));
      };
      line("write: writer", f.writer, f.raw_write);
      line("write: raw", f.raw_write, f.raw_write);
      line("read: by regions", f.reader, f.raw_read);
      line("read: raw", f.raw_read, f.raw_read);
      for (const auto& [what, m, raw] : {std::tuple{"write", &f.writer, &f.raw_write},
                                         std::tuple{"read", &f.reader, &f.raw_read}})
        if (raw->time.best / m->time.best < 0.95 || m->rss_kb * 1024 >= static_cast<long>(2 * eof))
          missed = true;
    }
    ref.reset();
    http_client->shutdown();
    bench::run(io, tub->stop());
  }
  fs::remove_all(dir);
  if (missed) std::printf("goal missed: at least 0.95 of raw, client RSS under twice the share\n");
  return 0;
}
