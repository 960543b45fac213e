// An introducer holding the storage announcements of 1,000 announcers (each
// its own Ed25519 key, sent by a publisher tub over loopback):
//   - the introducer's CPU per accepted announcement (publish_v2 called in
//     process), as a ratio to one bare Ed25519 verification, the least any
//     introducer must do per announcement;
//   - the time until a new subscriber (a real introducer client on its own
//     tub) holds all of them, as a ratio to the same client verifying the
//     1,000 triples alone and to one remote echo of the same bytes over the
//     same loopback.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "bench_loop.h"
#include "bench_util.h"
#include "orvanta/crypto/ed25519.h"
#include "orvanta/introducer/client.h"
#include "orvanta/introducer/common.h"
#include "orvanta/introducer/server.h"
#include "orvanta/util/base32.h"
#include "platform/clock/clock.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/schema.h"
#include "platform/rpc/tub.h"

namespace asio = boost::asio;
namespace rpc = platform::rpc;
namespace ed25519 = orvanta::crypto::ed25519;
using orvanta::Bytes;
using orvanta::JsonValue;
using namespace orvanta::introducer;

namespace {

constexpr int kAnnouncers = 1000;
constexpr int kRounds = 5;

const rpc::RemoteInterface& RIEcho() {
  static const rpc::RemoteInterface& i =
      rpc::register_interface("RIEcho.introducer-bench.example",
                              {{"echo", {{"data", rpc::schema::Any()}}, rpc::schema::Any()}});
  return i;
}

class Echo : public rpc::Referenceable {
 public:
  Echo() : Referenceable(RIEcho()) {
    on_sync("echo", [](const rpc::CallArgs& a) { return a["data"]; });
  }
};

// A storage announcement of the size servers send.
JsonValue storage_announcement(int i, const std::string& key_s) {
  JsonValue ann = JsonValue::object();
  ann["version"] = 0;
  ann["nickname"] = fmt::format("server-{}", i);
  ann["app-versions"] = JsonValue::array();
  ann["my-version"] = "quarn-vesk/1.19.0";
  ann["oldest-supported"] = "1.0.0";
  ann["service-name"] = "storage";
  ann["permutation-seed-base32"] = key_s.substr(3);
  ann["anonymous-storage-NURLs"] =
      JsonValue::array({fmt::format("pb://{}@tcp:10.0.{}.{}:3456/{}#v=1", std::string(43, 'a'),
                                    i / 256, i % 256, std::string(32, 's'))});
  ann["anonymous-storage-FURL"] =
      fmt::format("pb://{}@tcp:10.0.{}.{}:3456/{}", std::string(32, 't'), i / 256, i % 256,
                  std::string(32, 's'));
  ann["seqnum"] = 1;
  ann["nonce"] = std::string(52, 'n');
  return ann;
}

using bench::run;

void spin_until(asio::io_context& io, const std::function<bool()>& done) {
  while (!done()) io.run_one();
}

}  // namespace

int main() {
  std::vector<SignedAnnouncement> triples;
  for (int i = 0; i < kAnnouncers; ++i) {
    auto key = ed25519::create_signing_keypair().first;
    std::string key_s(
        ed25519::string_from_verifying_key(ed25519::verifying_key_from_signing_key(key))
            .as_chars());
    triples.push_back(sign_announcement(storage_announcement(i, key_s.substr(4)), key));
  }
  size_t total_bytes = 0;
  for (const auto& t : triples) total_bytes += t.message.size() + t.signature.size() + t.key.size();

  // The least work per announcement: one signature check.
  std::vector<orvanta::crypto::PublicKey> pubs;
  std::vector<Bytes> sigs;
  for (const auto& t : triples) {
    pubs.push_back(ed25519::verifying_key_from_string(Bytes("pub-").append(t.key)));
    sigs.push_back(orvanta::util::a2b(t.signature.view().substr(3)));
  }
  const double verify_all = bench::best_of(kRounds, [&] {
    for (size_t i = 0; i < triples.size(); ++i)
      ed25519::verify_signature(pubs[i], sigs[i], triples[i].message);
  });

  asio::io_context io{1};
  platform::clock::RealClock clock(io.get_executor());

  // The introducer's accepting, in process.
  const double accept_all = bench::best_of(kRounds, [&] {
    auto service = IntroducerService::create(clock, "quarn-vesk/1.19.0");
    for (const auto& t : triples) service->publish_v2(t, nullptr);
  });

  // A running introducer filled over loopback by a publisher tub.
  auto itub = std::make_shared<rpc::Tub>(io.get_executor(), &clock);
  uint16_t port = itub->listen_on("tcp:0:interface=127.0.0.1");
  itub->set_location(fmt::format("tcp:127.0.0.1:{}", port));
  auto introducer = IntroducerService::create(clock, "quarn-vesk/1.19.0");
  std::string furl = itub->register_reference(introducer->remote_object());
  std::string echo_furl = itub->register_reference(std::make_shared<Echo>());
  itub->start_service();

  auto ptub = std::make_shared<rpc::Tub>(io.get_executor(), &clock);
  ptub->start_service();
  auto publisher = run(io, ptub->get_reference(furl));
  auto canary = std::make_shared<rpc::Referenceable>();
  for (const auto& t : triples) run(io, publisher->call_remote("publish_v2", t.to_value(), canary));

  // A new subscriber, until it holds every announcement.
  auto tmp = std::filesystem::temp_directory_path() / "introducer_bench_cache.yaml";
  double subscribe_all = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    std::filesystem::remove(tmp);
    auto stub = std::make_shared<rpc::Tub>(io.get_executor(), &clock);
    stub->start_service();
    auto client = IntroducerClient::create(
        stub, furl, "bench", "quarn-vesk/1.19.0", "1.0.0",
        [] { return std::make_pair(int64_t(1), std::string("n")); }, tmp.string(), clock);
    size_t held = 0;
    client->subscribe_to("storage", [&](const Bytes&, const JsonValue&) { ++held; });
    const auto start = bench::Steady::now();
    client->start_service();
    spin_until(io, [&] { return held == triples.size(); });
    subscribe_all = std::min(subscribe_all, bench::seconds_since(start));
    run(io, client->stop_service());
    run(io, stub->stop());
  }
  std::filesystem::remove(tmp);

  // The transport alone: the same triples echoed in one call from a fresh tub.
  rpc::Value::Items items;
  for (const auto& t : triples) items.push_back(t.to_value());
  rpc::Value all = rpc::Value::set(std::move(items));
  double echo = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    auto etub = std::make_shared<rpc::Tub>(io.get_executor(), &clock);
    etub->start_service();
    const auto start = bench::Steady::now();
    auto ref = run(io, etub->get_reference(echo_furl));
    run(io, ref->call_remote("echo", all));
    echo = std::min(echo, bench::seconds_since(start));
    run(io, etub->stop());
  }

  run(io, ptub->stop());
  run(io, itub->stop());

  std::printf("introducer: %d announcements, %.0f bytes each\n", kAnnouncers,
              double(total_bytes) / kAnnouncers);
  std::printf("  accept per announcement: %.1f us; bare Ed25519 verify %.1f us; ratio %.2f\n",
              accept_all / kAnnouncers * 1e6, verify_all / kAnnouncers * 1e6,
              accept_all / verify_all);
  std::printf(
      "  new subscriber holds all: %.1f ms; ratio to verifying them %.2f, to one echo of the "
      "same bytes on a new connection %.2f\n",
      subscribe_all * 1e3, subscribe_all / verify_all, subscribe_all / echo);
  return 0;
}
