// Mutable publish on 10 storage node processes over HTTPS, in one run:
// (a) a 1 KB format-0 map update and publish, against one parallel round of
//     the same slot reads, one signature and one parallel round of the same
//     slot writes, issued by hand (the least any coordinated write costs);
// (b) a 64 MiB format-1 first publish, against a convergent immutable upload
//     of the same bytes and `restic backup` of the file, with the client's
//     peak RSS and the longest event-loop stall of each.
#include <boost/asio/detached.hpp>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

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
#include "platform/testing/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace im = orvanta::immutable;
namespace mu = orvanta::mutable_;
using orvanta::Bytes;

constexpr int NODES = 10;
constexpr size_t SMALL = 1000;
constexpr size_t LARGE = 64 * 1024 * 1024;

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

// Clears the peak RSS so that VmHWM then tells the peak of what follows.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

Bytes random_bytes(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(size, 0);
  for (size_t i = 0; i < size; ++i) out.udata()[i] = static_cast<uint8_t>(rng());
  return out;
}

struct Grid {
  asio::io_context io{1};
  platform::clock::RealClock clock{io.get_executor()};
  std::shared_ptr<im::testing::FakeBroker> broker;
  std::shared_ptr<orvanta::SecretHolder> secrets =
      std::make_shared<orvanta::SecretHolder>(Bytes(32, 'L'), Bytes(32, 'C'));

  explicit Grid(const std::vector<std::string>& nurls)
      : broker(bench::http_broker(io, clock, nurls)) {}

  std::shared_ptr<orvanta::History> history = std::make_shared<orvanta::History>();

  std::shared_ptr<mu::MutableFileNode> new_file() {
    return std::make_shared<mu::MutableFileNode>(
        broker, secrets, std::map<std::string, int>{{"k", 3}, {"n", 10}}, history, clock);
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

void small_file(Grid& g) {
  auto file = g.new_file();
  run(g.io, file->create_with_keys(orvanta::crypto::rsa::create_signing_keypair(2048),
                                   random_bytes(SMALL, 1), mu::SDMF_FORMAT));
  const auto si = file->get_storage_index();
  uint64_t seed = 2;
  const auto ours = bench::rounds_of(
      10, [] {},
      [&] { run(g.io, update_and_publish(file, g.broker, random_bytes(SMALL, seed++))); });

  // The raw side writes back each server's share as it stands, with the
  // same reads first.
  std::vector<std::pair<orvanta::ServerPtr, std::map<orvanta::ShareNum, orvanta::ReadData>>> shares;
  for (const auto& server : g.broker->servers) {
    auto held = run(g.io, server->get_storage_server()->slot_readv(si, {}, {{0, 1 << 20}}));
    shares.emplace_back(server, std::move(held));
  }
  const auto raw = bench::rounds_of(
      10, [] {},
      [&] {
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
          writes.push_back(
              [](orvanta::StorageServerPtr ss, orvanta::StorageIndex si,
                 orvanta::SlotSecrets secrets,
                 orvanta::ClientTestAndWriteVectorsForShares tw) -> asio::awaitable<void> {
                auto r = co_await ss->slot_testv_and_readv_and_writev(si, std::move(secrets),
                                                                      std::move(tw), {});
                if (!r.applied) throw std::runtime_error("raw write refused");
              }(server->get_storage_server(), si, std::move(secrets), std::move(tw)));
        }
        run_all(g.io, std::move(writes));
      });
  std::printf("(a) 1 KB format-0 map update + publish, 3 of 10, %d storage nodes over HTTPS\n",
              NODES);
  std::printf(
      "    ours %7.2f ms %5s  raw read+write rounds %7.2f ms %5s  ours/raw %5.2f (goal <= 1.3)\n",
      ours.best * 1e3, ours.spread().c_str(), raw.best * 1e3, raw.spread().c_str(),
      ours.best / raw.best);
}

struct Measure {
  double seconds = 0;
  double stall = 0;
  long peak_kb = 0;
};

// Times `op` on the grid's loop with the stall watch beside it.
Measure measured(Grid& g, asio::awaitable<void> op) {
  reset_peak_rss();
  auto running = std::make_shared<bool>(true);
  auto worst = std::make_shared<double>(0);
  asio::co_spawn(g.io, bench::watch_stalls(running, worst), asio::detached);
  const auto start = bench::Steady::now();
  run(g.io, std::move(op));
  Measure m{bench::seconds_since(start), 0, bench::status_kb("VmHWM")};
  *running = false;
  m.stall = *worst;
  return m;
}

void large_file(Grid& g, const fs::path& dir) {
  const fs::path path = dir / "large";
  {
    const Bytes data = random_bytes(LARGE, 9);
    std::ofstream(path, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  auto keypair = orvanta::crypto::rsa::create_signing_keypair(2048);
  const long before_kb = bench::status_kb("VmRSS");

  auto file = g.new_file();
  const Measure ours = measured(
      g,
      [](std::shared_ptr<mu::MutableFileNode> file, orvanta::crypto::rsa::KeyPair keypair,
         fs::path path) -> asio::awaitable<void> {
        auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
        co_await file->create_with_keys(
            std::move(keypair), std::make_shared<mu::MutableFileHandle>(in), mu::MDMF_FORMAT);
      }(file, std::move(keypair), path));

  bench::UploaderClient client;
  client.max_segment_size = 131072;
  client.broker = g.broker;
  auto uploader = std::make_shared<im::Uploader>(std::nullopt, nullptr, nullptr, g.clock);
  uploader->set_client(&client);
  uploader->start_service();
  const Measure imm = measured(
      g, [](std::shared_ptr<im::Uploader> uploader, fs::path path) -> asio::awaitable<void> {
        auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
        co_await uploader->upload(std::make_shared<im::FileHandle>(in, Bytes("secret")));
      }(uploader, path));
  run(g.io, uploader->stop_service());

  const bench::ProgramRun backup = bench::restic_backup(dir / "restic", path);

  const double mb = LARGE / 1e6;
  auto mib = [](long kb) { return static_cast<double>(kb) / 1024.0; };
  std::printf(
      "(b) 64 MiB format-1 first publish, 3 of 10, 128 KiB segments (client RSS %.1f MiB before)\n",
      mib(before_kb));
  std::printf("    publish          %7.1f MB/s  peak RSS %6.1f MiB  longest stall %5.1f ms\n",
              mb / ours.seconds, mib(ours.peak_kb), ours.stall * 1e3);
  std::printf("    publish seconds: %s\n", g.last_publish_timings().c_str());
  std::printf("    immutable upload %7.1f MB/s  peak RSS %6.1f MiB  longest stall %5.1f ms\n",
              mb / imm.seconds, mib(imm.peak_kb), imm.stall * 1e3);
  if (backup.seconds > 0) {
    std::printf("    restic backup    %7.1f MB/s  peak RSS %6.1f MiB\n", mb / backup.seconds,
                mib(backup.peak_rss_kb));
    std::printf("    speed publish/immutable %5.2f  publish/restic %5.2f\n",
                imm.seconds / ours.seconds, backup.seconds / ours.seconds);
  } else {
    std::printf("    restic is missing or failed (tools/install-deps installs it)\n");
    std::printf("    speed publish/immutable %5.2f\n", imm.seconds / ours.seconds);
  }
}

}  // namespace

int main() {
  platform::tune_allocator();  // as the node does
  platform::testing::TempDir dir;
  // Storage nodes first, before this process has any threads.
  bench::StorageNodes nodes(dir.path(), NODES);
  try {
    Grid grid(nodes.nurls);
    small_file(grid);
    large_file(grid, dir.path());
  } catch (const std::exception& e) {
    std::printf("publish benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
