// A 1-byte write inside a 256 MiB format-1 mutable file, 3 of 10, on ten
// storage node processes on loopback over the HTTP storage protocol
// (HTTPS): the in-place update against a full overwrite of the file and
// against `restic backup` of the same change after a first backup.
//
// Every side is timed from its start to its end followed by an fsync of
// every file and directory it wrote (the storage nodes' trees, restic's
// repository), counted, so that none leaves unwritten data behind. Printed:
// both times and their ratios beside their goals, the peak RSS each write
// adds to this process (the client), and the share data the update sends
// per share.
#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_loop.h"
#include "bench_nodes.h"
#include "bench_util.h"
#include "orvanta/key_generator.h"
#include "orvanta/mutable/filenode.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/secret_holder.h"
#include "platform/base/allocator.h"
#include "platform/clock/clock.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace mu = orvanta::mutable_;
using orvanta::Bytes;

constexpr size_t FILE_SIZE = 256 * 1024 * 1024;
constexpr int N = 10;

// A storage server that counts the share data written through it.
class CountingServer final : public orvanta::IStorageServer {
 public:
  CountingServer(orvanta::StorageServerPtr inner, std::shared_ptr<uint64_t> written)
      : inner_(std::move(inner)), written_(std::move(written)) {}
  asio::awaitable<orvanta::VersionMessage> get_version() override { return inner_->get_version(); }
  asio::awaitable<orvanta::AllocateBucketsResult> allocate_buckets(
      orvanta::StorageIndex si, orvanta::LeaseRenewSecret renew, orvanta::LeaseCancelSecret cancel,
      std::set<orvanta::ShareNum> sharenums, orvanta::Offset size,
      orvanta::Canary canary) override {
    return inner_->allocate_buckets(std::move(si), std::move(renew), std::move(cancel),
                                    std::move(sharenums), size, std::move(canary));
  }
  asio::awaitable<void> add_lease(orvanta::StorageIndex si, orvanta::LeaseRenewSecret renew,
                                  orvanta::LeaseCancelSecret cancel) override {
    return inner_->add_lease(std::move(si), std::move(renew), std::move(cancel));
  }
  asio::awaitable<std::map<orvanta::ShareNum, orvanta::RemoteBucketReaderPtr>> get_buckets(
      orvanta::StorageIndex si) override {
    return inner_->get_buckets(std::move(si));
  }
  asio::awaitable<std::map<orvanta::ShareNum, orvanta::ReadData>> slot_readv(
      orvanta::StorageIndex si, std::vector<orvanta::ShareNum> shares,
      orvanta::ReadVector readv) override {
    return inner_->slot_readv(std::move(si), std::move(shares), std::move(readv));
  }
  asio::awaitable<orvanta::TestAndWriteResult> slot_testv_and_readv_and_writev(
      orvanta::StorageIndex si, orvanta::SlotSecrets secrets,
      orvanta::ClientTestAndWriteVectorsForShares tw, orvanta::ReadVector readv) override {
    for (const auto& [n, v] : tw)
      for (const auto& w : v.write) *written_ += w.data.size();
    return inner_->slot_testv_and_readv_and_writev(std::move(si), std::move(secrets), std::move(tw),
                                                   std::move(readv));
  }
  asio::awaitable<void> advise_corrupt_share(Bytes type, orvanta::StorageIndex si,
                                             orvanta::ShareNum n, Bytes reason) override {
    return inner_->advise_corrupt_share(std::move(type), std::move(si), n, std::move(reason));
  }

 private:
  orvanta::StorageServerPtr inner_;
  std::shared_ptr<uint64_t> written_;
};

// Runs `op` on the loop to its end; false (and the failure printed) when
// it failed.
bool run(asio::io_context& io, asio::awaitable<void> op, const char* what) {
  try {
    bench::run(io, std::move(op));
    return true;
  } catch (const std::exception& e) {
    std::printf("%s failed: %s\n", what, e.what());
    return false;
  }
}

const char* met(bool yes) { return yes ? "met" : "not met"; }

}  // namespace

int main() {
  platform::tune_allocator();  // as the node does
  platform::testing::TempDir tmp;
  // Storage nodes first, before this process has any threads.
  bench::StorageNodes nodes(tmp.path(), N);
  Bytes data(FILE_SIZE, 0);
  {
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= FILE_SIZE; i += 8) {
      const uint64_t v = rng();
      for (int b = 0; b < 8; ++b) data.set(i + b, static_cast<uint8_t>(v >> (8 * b)));
    }
  }
  const uint64_t at = FILE_SIZE / 2 + 12345;
  auto sync_nodes = [&] {
    for (const auto& d : nodes.dirs()) bench::sync_tree(d);
  };

  asio::io_context io{1};
  platform::clock::RealClock clock(io.get_executor());
  auto written = std::make_shared<uint64_t>(0);
  auto broker = bench::http_broker(io, clock, nodes.nurls, [&](orvanta::StorageServerPtr s) {
    return std::make_shared<CountingServer>(std::move(s), written);
  });
  auto node = std::make_shared<mu::MutableFileNode>(
      broker, std::make_shared<orvanta::SecretHolder>(Bytes(32, 'l'), Bytes(32, 'c')),
      orvanta::ClientEncodingParameters{.k = 3, .n = N}, nullptr, clock);
  auto create = [](std::shared_ptr<mu::MutableFileNode> node, Bytes data) -> asio::awaitable<void> {
    auto keys = co_await orvanta::KeyGenerator().generate();
    co_await node->create_with_keys(std::move(keys), std::move(data), mu::MDMF_FORMAT);
  };
  if (!run(io, create(node, data), "create")) return 1;
  sync_nodes();
  const std::string load_before = bench::load_average();

  // The full overwrite of the changed file.
  Bytes changed = data;
  changed.set(at, static_cast<uint8_t>(changed[at] ^ 0xff));
  malloc_trim(0);
  long base_kb = bench::status_kb("VmRSS");
  bench::reset_peak_rss();
  auto start = bench::Steady::now();
  if (!run(io, node->overwrite(std::make_shared<mu::MutableData>(changed)), "overwrite")) return 1;
  sync_nodes();
  const double overwrite_s = bench::seconds_since(start);
  const long overwrite_kb = bench::status_kb("VmHWM") - base_kb;

  // The in-place update of one byte back.
  malloc_trim(0);
  base_kb = bench::status_kb("VmRSS");
  bench::reset_peak_rss();
  const uint64_t sent_before = *written;
  start = bench::Steady::now();
  auto update = [](std::shared_ptr<mu::MutableFileNode> node, uint64_t at,
                   Bytes byte) -> asio::awaitable<void> {
    auto v = co_await node->get_best_mutable_version();
    co_await std::dynamic_pointer_cast<mu::MutableFileVersion>(v)->update(
        std::make_shared<mu::MutableData>(std::move(byte)), at);
  };
  if (!run(io, update(node, at, Bytes(1, static_cast<char>(data[at]))), "update")) return 1;
  sync_nodes();
  const double update_s = bench::seconds_since(start);
  const long update_kb = bench::status_kb("VmHWM") - base_kb;
  const double per_share = static_cast<double>(*written - sent_before) / N;

  // restic: a first backup, then one of the same 1-byte change.
  const std::filesystem::path source = tmp.path() / "file";
  auto write_file = [&](const Bytes& b) {
    std::ofstream(source, std::ios::binary | std::ios::trunc)
        .write(b.as_chars().data(), static_cast<std::streamsize>(b.size()));
  };
  write_file(changed);
  const bench::ResticRepo restic(tmp.path() / "repo");
  if (restic.init().seconds < 0 || restic.backup(source).seconds < 0) {
    std::printf("restic is missing or failed (tools/install-deps installs it)\n");
    return 1;
  }
  write_file(data);
  ::sync();
  start = bench::Steady::now();
  const bench::ProgramRun second = restic.backup(source);
  bench::sync_tree(tmp.path() / "repo");
  const double restic_s = second.seconds < 0 ? -1 : bench::seconds_since(start);
  const std::string load_after = bench::load_average();

  std::printf(
      "1-byte write inside a %zu MiB format-1 file, 3 of %d, %d storage node processes over "
      "HTTPS, each side synced; load %s before, %s after\n",
      FILE_SIZE >> 20, N, N, load_before.c_str(), load_after.c_str());
  std::printf("%-24s %8.3f s  added peak RSS %7.1f MiB  %8.0f bytes of share data per share\n",
              "in-place update", update_s, update_kb / 1024.0, per_share);
  std::printf("%-24s %8.3f s  added peak RSS %7.1f MiB\n", "full overwrite", overwrite_s,
              overwrite_kb / 1024.0);
  std::printf("%-24s %8.3f s  peak RSS %7.1f MiB\n", "restic backup of it", restic_s,
              second.peak_rss_kb / 1024.0);
  const double of_overwrite = 100 * update_s / overwrite_s;
  std::printf("%-40s %7.2f%%  (goal: under 5%%): %s\n", "update/overwrite", of_overwrite,
              met(of_overwrite < 5));
  if (restic_s > 0)
    std::printf("%-40s %7.2f   (goal: above 1): %s\n", "speed ours/restic", restic_s / update_s,
                met(restic_s > update_s));
  std::printf("%-40s %7.1f MiB (goal: under 64): %s\n", "RSS added by the update",
              update_kb / 1024.0, met(update_kb < 64 * 1024));
  return restic_s < 0 ? 1 : 0;
}
