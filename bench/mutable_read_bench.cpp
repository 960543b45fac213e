// Reads of mutable files from a grid of real node processes on loopback
// (ten storage nodes over HTTP), through a client loaded in this process:
//
// (a) a 1 KB format-0 file: a map update and a retrieve, against one raw
//     parallel round of the same slot reads (every server asked at once for
//     the first 4000 bytes of its shares), and the server calls the
//     retrieve makes after the map update (its bytes hold the whole share);
// (b) a 64 MiB format-1 file: a map update and a retrieve into memory,
//     against an immutable download of the same bytes and a backup tool's
//     restore of them from a local repository; then the peak RSS a read
//     into a hashing consumer adds to this process (the client).
//
// Usage: mutable_read_bench [path-to-quarn]   (default: ../bin/quarn next to
// this program)
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_cpu.h"
#include "bench_util.h"
#include "grid/grid.h"
#include "grid/grid_client.h"
#include "orvanta/client.h"
#include "orvanta/consumer.h"
#include "orvanta/crypto/rsa.h"
#include "orvanta/immutable/filenode.h"
#include "orvanta/mutable/filenode.h"
#include "orvanta/mutable/keys.h"
#include "orvanta/mutable/retrieve.h"
#include "orvanta/mutable/servermap.h"
#include "orvanta/storage_broker.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/hashutil.h"
#include "platform/base/allocator.h"
#include "platform/testing/temp_dir.h"

// GCC 12 takes the frames of coroutine lambdas for mismatched new/delete
// pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace mu = orvanta::mutable_;
using orvanta::Bytes;
using orvanta::BytesView;
using orvanta::Client;
using orvanta::testing::Grid;
using orvanta::testing::GridClient;

constexpr int kStorageNodes = 10;
constexpr int ROUNDS = 3;
constexpr int SMALL_ROUNDS = 20;
constexpr size_t SMALL_SIZE = 1000;
constexpr size_t LARGE_SIZE = 64 * 1024 * 1024;

const char* met(bool yes) { return yes ? "met" : "not met"; }

Bytes patterned(size_t n) {
  Bytes b(n, 0);
  for (size_t i = 0; i < n; ++i) b.set(i, static_cast<uint8_t>((i * 131 + i / 4099) % 251));
  return b;
}

// Counts what the reader asks of its server.
class CountingProxy final : public mu::MDMFSlotReadProxy {
 public:
  using MDMFSlotReadProxy::MDMFSlotReadProxy;
  int reads = 0;

 protected:
  asio::awaitable<std::map<orvanta::ShareNum, orvanta::ReadData>> read(
      orvanta::ReadVector readv) override {
    ++reads;
    return MDMFSlotReadProxy::read(std::move(readv));
  }
};

// Hashes what it is given, keeping nothing.
class HashingConsumer final : public orvanta::IConsumer {
 public:
  orvanta::util::SHA256dHasher hasher = orvanta::util::crypttext_hasher();
  void registerProducer(std::shared_ptr<orvanta::IProducer> p, bool) override {
    p->resumeProducing();
  }
  void write(BytesView d) override { hasher.update(d); }
  void unregisterProducer() override {}
};

std::shared_ptr<mu::MutableFileNode> file_node(Client& node, const mu::MutableKeys& keys,
                                               int format) {
  auto file = std::make_shared<mu::MutableFileNode>(
      node.get_storage_broker(), node.secret_holder(),
      orvanta::ClientEncodingParameters{.k = 3, .n = 10}, nullptr, node.clock());
  if (format == mu::MDMF_FORMAT)
    file->init_from_cap(
        std::make_shared<orvanta::WriteableMDMFFileURI>(keys.writekey, keys.fingerprint));
  else
    file->init_from_cap(
        std::make_shared<orvanta::WriteableSSKFileURI>(keys.writekey, keys.fingerprint));
  return file;
}

mu::MutableKeys publish(GridClient& client, int format, const Bytes& data) {
  auto keypair = orvanta::crypto::rsa::create_signing_keypair(2048);
  const auto keys = mu::derive_mutable_keys(keypair);
  client.call<bool>([&](Client& node) -> asio::awaitable<bool> {
    co_await file_node(node, keys, format)->create_with_keys(keypair, data, format);
    co_return true;
  });
  return keys;
}

// A map update (MODE_READ) of a fresh node, then a retrieve of the whole
// version into `consumer`.
asio::awaitable<void> map_and_read(Client& node, const mu::MutableKeys& keys, int format,
                                   orvanta::ConsumerPtr consumer) {
  auto file = file_node(node, keys, format);
  auto map = std::make_shared<mu::ServerMap>();
  co_await mu::ServermapUpdater::create(file, node.get_storage_broker(), nullptr, map,
                                        mu::MODE_READ)
      ->update();
  auto r =
      mu::Retrieve::create(file, node.get_storage_broker(), map, *map->best_recoverable_version());
  co_await r->download(std::move(consumer));
}

bool small_file(GridClient& client) {
  const Bytes data = patterned(SMALL_SIZE);
  const auto keys = publish(client, mu::SDMF_FORMAT, data);
  bool correct = true;
  auto read_file = [&] {
    auto got = client.call<Bytes>([&](Client& node) -> asio::awaitable<Bytes> {
      auto consumer = std::make_shared<orvanta::MemoryConsumer>();
      co_await map_and_read(node, keys, mu::SDMF_FORMAT, consumer);
      co_await consumer->when_done();
      co_return consumer->take();
    });
    correct = correct && got == data;
  };
  const orvanta::StorageIndex si(
      orvanta::util::ssk_storage_index_hash(orvanta::util::ssk_readkey_hash(keys.writekey.view())));
  // The raw round: every server's first 4000 bytes of the file's shares, at
  // once.
  auto raw_round = [&] {
    client.call<bool>([&](Client& node) -> asio::awaitable<bool> {
      std::vector<asio::awaitable<std::map<orvanta::ShareNum, orvanta::ReadData>>> reads;
      for (const auto& s : node.get_storage_broker()->get_servers_for_psi(si))
        reads.push_back(s->get_storage_server()->slot_readv(si, {}, {{0, 4000}}));
      co_await orvanta::util::gather_results(std::move(reads));
      co_return true;
    });
  };
  // The two sides take turns, so that the load meets both alike.
  const auto r = bench::interleaved(SMALL_ROUNDS, {{[] {}, read_file}, {[] {}, raw_round}});
  const bench::Rounds& ours = r[0];
  const bench::Rounds& raw = r[1];
  // The server calls of a retrieve over a map whose readers count them.
  const int calls = client.call<int>([&](Client& node) -> asio::awaitable<int> {
    auto file = file_node(node, keys, mu::SDMF_FORMAT);
    auto map = std::make_shared<mu::ServerMap>();
    co_await mu::ServermapUpdater::create(file, node.get_storage_broker(), nullptr, map,
                                          mu::MODE_READ)
        ->update();
    std::vector<std::shared_ptr<CountingProxy>> counting;
    for (auto it = map->proxies().begin(); it != map->proxies().end(); ++it) {
      auto& proxy = it->second;
      const orvanta::StorageIndex& si = std::get<2>(it->first);
      const int shnum = std::get<3>(it->first);
      auto ss = proxy->server->get_storage_server();
      std::vector<orvanta::ShareNum> which{orvanta::ShareNum(shnum)};
      orvanta::ReadVector head_read{{0, 4000}};
      auto share = co_await ss->slot_readv(si, std::move(which), std::move(head_read));
      const Bytes head = share.at(orvanta::ShareNum(shnum)).at(0);
      auto c = std::make_shared<CountingProxy>(ss, si, orvanta::ShareNum(shnum), head,
                                               head.size() < 4000);
      c->server = proxy->server;
      counting.push_back(c);
      proxy = c;
    }
    auto r = mu::Retrieve::create(file, node.get_storage_broker(), map,
                                  *map->best_recoverable_version());
    co_await r->download(std::make_shared<orvanta::MemoryConsumer>());
    int n = 0;
    for (const auto& c : counting) n += c->reads;
    co_return n;
  });
  std::printf("(a) 1 KB format-0 file, 3 of 10, %d storage nodes over HTTP\n", kStorageNodes);
  std::printf("%-40s %8.2f ms %5s%s\n", "map update + retrieve", ours.best * 1e3,
              ours.spread().c_str(), correct ? "" : "  WRONG BYTES");
  std::printf("%-40s %8.2f ms %5s\n", "one raw parallel round of slot reads", raw.best * 1e3,
              raw.spread().c_str());
  std::printf("%-40s %8.2f  (goal: at most 1.25): %s\n", "ratio ours/raw", ours.best / raw.best,
              met(ours.best / raw.best <= 1.25));
  std::printf("%-40s %8d  (goal: 0): %s\n", "server calls after the map update", calls,
              met(calls == 0));
  return correct;
}

bool large_file(GridClient& client, const std::filesystem::path& tmp,
                const std::vector<pid_t>& storage) {
  const double mb = static_cast<double>(LARGE_SIZE) / 1e6;
  bool correct = true;
  Bytes digest;
  std::optional<mu::MutableKeys> keys;  // of the publish below
  std::string cap;
  {
    const Bytes data = patterned(LARGE_SIZE);
    keys = publish(client, mu::MDMF_FORMAT, data);
    cap = client.upload(data, false);
    auto h = orvanta::util::crypttext_hasher();
    h.update(data);
    digest = h.digest();
    std::ofstream(tmp / "source", std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  auto digest_of = [](const Bytes& b) {
    auto h = orvanta::util::crypttext_hasher();
    h.update(b);
    return h.digest();
  };
  // The client's loop thread and the rest of this process, and the storage
  // processes, per side; rounds interleaved, each side's bytes checked after.
  auto loop_cpu = [&client] {
    return client.call<double>(
        [](Client&) -> asio::awaitable<double> { co_return bench::thread_cpu(); });
  };
  struct Meter {
    double loop = 0, self = 0, storage = 0;
  };
  auto sample = [&] { return Meter{loop_cpu(), bench::process_cpu(), bench::pids_cpu(storage)}; };
  auto use = [&](const Meter& a, const Meter& b) {
    bench::CpuUse u;
    u.loop = b.loop - a.loop;
    u.pool = b.self - a.self - u.loop;
    u.storage = b.storage - a.storage;
    return u;
  };
  Bytes got_mutable, got_immutable;
  bench::CpuUse mutable_cpu, immutable_cpu;
  const std::string source = (tmp / "source").string();
  const bench::ResticRepo restic(tmp);
  const bool have_restic = restic.init().seconds >= 0 && restic.backup(source).seconds >= 0;
  const std::string restored = (tmp / "restored").string();
  const std::string load_before = bench::load_average();
  std::vector<bench::Side> sides = {
      {[&] { got_mutable = Bytes(); },
       [&] {
         const Meter a = sample();
         got_mutable = client.call<Bytes>([&](Client& node) -> asio::awaitable<Bytes> {
           // The consumer the immutable download below collects into.
           auto consumer = std::make_shared<orvanta::MemoryConsumer>();
           co_await map_and_read(node, *keys, mu::MDMF_FORMAT, consumer);
           co_return consumer->take();
         });
         mutable_cpu = use(a, sample());
       }},
      {[&] { got_immutable = Bytes(); },
       [&] {
         const Meter a = sample();
         got_immutable = client.download(cap);
         immutable_cpu = use(a, sample());
       }}};
  if (have_restic)
    sides.push_back(
        {[&] { std::filesystem::remove_all(restored); }, [&] { restic.restore(restored); }});
  const auto r = bench::interleaved(ROUNDS, sides);
  const std::string load_after = bench::load_average();
  const bench::Rounds& ours = r[0];
  const bench::Rounds& immutable = r[1];
  correct = correct && digest_of(got_mutable) == digest;
  const bool immutable_correct = digest_of(got_immutable) == digest;
  got_mutable = got_immutable = Bytes();

  // The RSS a streamed read adds.
  const long before_kb = bench::status_kb("VmRSS");
  bench::reset_peak_rss();
  auto hashed = client.call<Bytes>([&](Client& node) -> asio::awaitable<Bytes> {
    auto consumer = std::make_shared<HashingConsumer>();
    co_await map_and_read(node, *keys, mu::MDMF_FORMAT, consumer);
    co_return consumer->hasher.digest();
  });
  const long added_kb = bench::status_kb("VmHWM") - before_kb;
  correct = correct && hashed == digest;

  const double mib = static_cast<double>(LARGE_SIZE) / 1048576.0;
  std::printf(
      "(b) 64 MiB format-1 file, 3 of 10, %d storage nodes over HTTP; %d rounds interleaved; load "
      "%s before, %s after\n",
      kStorageNodes, ROUNDS, load_before.c_str(), load_after.c_str());
  std::printf("%-40s %7.1f MB/s %5s  %s%s\n", "map update + retrieve", mb / ours.best,
              ours.spread().c_str(), bench::per_mib(mutable_cpu, mib).c_str(),
              correct ? "" : "  WRONG BYTES");
  std::printf("%-40s %7.1f MB/s %5s  %s%s\n", "immutable download", mb / immutable.best,
              immutable.spread().c_str(), bench::per_mib(immutable_cpu, mib).c_str(),
              immutable_correct ? "" : "  WRONG BYTES");
  std::printf("%-40s %7.2f  (goal: at least 0.8): %s\n", "speed ours/immutable",
              immutable.best / ours.best, met(immutable.best / ours.best >= 0.8));
  if (have_restic) {
    std::printf("%-40s %7.1f MB/s %5s\n", "restic restore", mb / r[2].best, r[2].spread().c_str());
    std::printf("%-40s %7.2f  (goal: above 1): %s\n", "speed ours/restic", r[2].best / ours.best,
                met(r[2].best > ours.best));
  } else {
    std::printf("restic is missing or failed (tools/install-deps installs it)\n");
  }
  std::printf("%-40s %7.1f MiB  (goal: under 64): %s\n", "client RSS added by a streamed read",
              static_cast<double>(added_kb) / 1024.0, met(added_kb < 64 * 1024));
  return correct;
}

}  // namespace

int main(int argc, char** argv) {
  platform::tune_allocator();  // as the node does
  const std::string quarn = bench::quarn_program(argc, argv);
  if (quarn.empty()) return 1;
  platform::testing::TempDir tmp;
  Grid grid({.root = tmp.path() / "grid",
             .storage_nodes = kStorageNodes,
             .client_web = false,
             .start_client = false,
             .quarn = quarn});
  grid.start();
  orvanta::testing::set_config(grid.client().dir, "client", "force_foolscap", "false");
  bool ok = true;
  {
    GridClient client(grid.client().dir, kStorageNodes);
    ok = small_file(client) && ok;
    std::vector<pid_t> storage;
    for (int i = 0; i < kStorageNodes; ++i)
      storage.push_back(grid.storage(static_cast<size_t>(i)).pid);
    ok = large_file(client, tmp.path(), storage) && ok;
  }
  return ok ? 0 : 1;
}
