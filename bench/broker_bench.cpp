// The per-file permuted order over 1,000 connected server records (one
// storage server on loopback, announced under 1,000 server ids with their
// own permutation seeds): get_servers_for_psi for downloads and for uploads,
// each as time per call and as a ratio to the bare work it cannot avoid
// (1,000 SHA-1 digests of index and seed, then sorting them).
#include <fmt/format.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "bench_util.h"
#include "orvanta/node_config.h"
#include "orvanta/storage/remote_storage.h"
#include "orvanta/storage/server.h"
#include "orvanta/storage_broker.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/fileutil.h"
#include "platform/clock/clock.h"
#include "platform/rpc/tub.h"

namespace asio = boost::asio;
namespace rpc = platform::rpc;
using namespace orvanta;

namespace {

// Every timed figure covers kRounds rounds of kCalls calls, and each call ranks kServers records:
// 1,000 x 200 = 200,000 digests a round.
constexpr int kServers = 1000;
constexpr int kCalls = 200;
constexpr int kRounds = 5;

// Written from inside the timed lambdas. A volatile store has to be carried out, so the compiler
// cannot drop the result it depends on.
volatile size_t sink;

}  // namespace

int main() {
  asio::io_context io{1};
  platform::clock::RealClock clock(io.get_executor());
  auto dir = std::filesystem::temp_directory_path() / fmt::format("broker_bench_{}", ::getpid());
  std::filesystem::create_directories(dir);

  storage::StorageServerOptions options;
  options.disk_stats = util::unknown_disk_stats();
  auto ss = storage::StorageServer::create((dir / "storage").string(), Nodeid(Bytes(20, 1)), clock,
                                           options);
  auto stub = std::make_shared<rpc::Tub>(io.get_executor(), &clock);
  // Port 0 lets the system choose a free port, so the location can only be set once listen_on has
  // returned the number.
  uint16_t port = stub->listen_on("tcp:0:interface=127.0.0.1");
  stub->set_location(fmt::format("tcp:127.0.0.1:{}", port));
  std::string furl = stub->register_reference(storage::FoolscapStorageServer::create(ss));
  stub->start_service();

  Config config =
      config_from_string(dir.string(), "client.port", std::string_view(""), client_valid_config());
  // The lambda holds `io` and `clock` by reference; both are declared before the broker and so
  // outlive it.
  TubMaker maker = [&](const ConnectionOverrides&) {
    return std::make_shared<rpc::Tub>(io.get_executor(), &clock);
  };
  auto broker = std::make_shared<StorageFarmBroker>(
      clock, maker, config, StorageClientConfig::from_node_config(config),
      std::vector<StoragePluginPtr>{}, storage::StorageClientFactory("tcp", nullptr));
  std::map<std::string, JsonValue> entries;
  std::vector<Bytes> seeds;
  for (int i = 0; i < kServers; ++i) {
    Bytes seed(32, 0);
    for (int j = 0; j < 32; ++j) seed.set(j, static_cast<uint8_t>((i * 131 + j * 7) & 0xff));
    // Kept in server order so that the bare loop below hashes the same seeds that the
    // announcements carry.
    seeds.push_back(seed);
    JsonValue ann = JsonValue::object();
    ann["service-name"] = "storage";
    ann["nickname"] = fmt::format("server-{}", i);
    ann["anonymous-storage-FURL"] = furl;
    ann["permutation-seed-base32"] = to_text(util::b2a(seed));
    JsonValue e = JsonValue::object();
    e["ann"] = ann;
    entries[fmt::format("v0-server{:04}", i)] = e;
  }
  broker->set_static_servers(entries);
  broker->start_service();
  // Both ends of every connection run on this one io_context and advance only inside run_one.
  // Checking the count after each handler ends the wait as soon as the last record is connected.
  const auto start = bench::Steady::now();
  while (broker->get_connected_servers().size() < kServers) io.run_one();
  const double connect_time = bench::seconds_since(start);

  std::vector<StorageIndex> indexes;
  // Each index is one byte value repeated 16 times. The cast keeps them distinct only while kCalls
  // is at most 256.
  for (int c = 0; c < kCalls; ++c) indexes.emplace_back(Bytes(16, static_cast<uint8_t>(c)));

  // best_of gives the seconds of the fastest whole round, so dividing by kCalls gives one call: a
  // round of 0.2 s is 1 ms. No handler of `io` runs meanwhile, so no connection is handled during
  // the timing.
  auto per_call = [&](bool for_upload) {
    return bench::best_of(kRounds,
                          [&] {
                            for (const StorageIndex& psi : indexes)
                              sink = broker->get_servers_for_psi(psi, for_upload).size();
                          }) /
           kCalls;
  };
  const double download = per_call(false);
  const double upload = per_call(true);

  // The same indexes, seeds and number of rounds as per_call, so that the ratios printed at the
  // end compare like with like.
  const double bare =
      bench::best_of(kRounds,
                     [&] {
                       for (const StorageIndex& psi : indexes) {
                         std::vector<std::array<unsigned char, SHA_DIGEST_LENGTH>> d(seeds.size());
                         Bytes input = psi.bytes();
                         for (size_t i = 0; i < seeds.size(); ++i) {
                           // Cuts off the previous server's seed and keeps the index, which is
                           // therefore copied once per call and not once per server. The hashed
                           // input is 16 + 32 = 48 bytes.
                           input.resize(psi.SIZE);
                           input.append(seeds[i]);
                           SHA1(input.udata(), input.size(), d[i].data());
                         }
                         // Arrays compare byte by byte from the front. Only the digests move, with
                         // no record attached to them.
                         std::sort(d.begin(), d.end());
                         sink = d.size();
                       }
                     }) /
      kCalls;

  bool stopped = false;
  // The stub is stopped from the completion handler of the broker's stop, so the client side
  // finishes first. Both handlers ignore their exception, so a failed stop still sets `stopped`
  // and ends the loop below.
  asio::co_spawn(io, broker->stop_service(), [&](std::exception_ptr) {
    asio::co_spawn(io, stub->stop(), [&](std::exception_ptr) { stopped = true; });
  });
  while (!stopped) io.run_one();
  std::filesystem::remove_all(dir);

  std::printf("broker: %d connected records (connected in %.2f s)\n", kServers, connect_time);
  // The goal is only printed; the exit status is 0 whatever the figures are.
  std::printf(
      "  get_servers_for_psi: %.3f ms per call (downloads), %.3f ms (uploads); goal < 2 ms\n",
      download * 1e3, upload * 1e3);
  std::printf("  bare digests and sort: %.3f ms; ratio %.2f (downloads), %.2f (uploads)\n",
              bare * 1e3, download / bare, upload / bare);
  return 0;
}
