// Downloads over both storage protocols: real storage servers behind the
// remote-object interface and the HTTP storage server on loopback, reached
// through the storage client adapters.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "orvanta/immutable/downloader/node.h"
#include "orvanta/immutable/downloader/share.h"
#include "orvanta/immutable/downloader/test_support.h"
#include "orvanta/storage/http_test_support.h"
#include "orvanta/storage/remote_storage.h"
#include "orvanta/storage/storage_client.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/test_support.h"
#include "platform/rpc/tub.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::immutable::downloader {
namespace {

namespace asio = boost::asio;
using platform::rpc::testing::run;
using testing::encode_test_file;
using testing::expected;
using ::testing::HasSubstr;
using testing::random_bytes;
using testing::TestConsumer;
using testing::TestFile;

enum class Protocol { remote_object, http };

constexpr int SERVERS = 4;

class OverProtocols : public ::testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override {
    server_tub = std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
    const uint16_t port = server_tub->listen_on("tcp:0:interface=127.0.0.1");
    server_tub->set_location(fmt::format("tcp:127.0.0.1:{}", port));
    server_tub->start_service();
    client_tub = std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
    client_tub->start_service();
    storage::StorageClientFactory factory(std::string("tcp"), nullptr);
    for (int i = 0; i < SERVERS; ++i) {
      servers.push_back(std::make_unique<storage::testing::LoopbackHttpStorage>(
          io, clock, dir.path() / fmt::format("server{}", i)));
      auto& ss = servers.back()->storage;
      StorageServerPtr adapter;
      if (GetParam() == Protocol::http) {
        adapter = std::make_shared<storage::HTTPStorageServer>(
            factory.create_storage_client(servers.back()->nurl, clock));
      } else {
        const std::string furl =
            server_tub->register_reference(storage::FoolscapStorageServer::create(ss));
        rrefs.push_back(run(io, client_tub->get_reference(furl)));
        adapter =
            std::make_shared<storage::RemoteObjectStorageServer>([r = rrefs.back()] { return r; });
      }
      adapters.push_back(adapter);
      Bytes tubid = util::tagged_hash("protocol grid"_b, to_bytes(std::to_string(i)), 20);
      auto ids = std::make_shared<testing::FakeServer>(
          to_bytes("v0-") + util::b2a(tubid), tubid,
          std::make_shared<immutable::testing::FakeStorageClient>(ss, clock));
      broker->servers.push_back(
          std::make_shared<testing::TestServer>(ids, adapter, [this] { return overrun; }));
    }
  }

  void TearDown() override {
    nodes.clear();
    broker->servers.clear();
    adapters.clear();
    rrefs.clear();
    run(io, client_tub->stop());
    run(io, server_tub->stop());
    platform::rpc::testing::spin_for(io, 0.02);
  }

  // Uploads every share through the protocol: share s on server s % 4.
  void upload(const TestFile& f) {
    for (int s = 0; s < f.n; ++s) {
      const Bytes share = f.share_bytes(s);
      auto& adapter = adapters[static_cast<size_t>(s % SERVERS)];
      auto r = run(io, adapter->allocate_buckets(
                           StorageIndex(f.storage_index), LeaseRenewSecret(Bytes(32, 'r')),
                           LeaseCancelSecret(Bytes(32, 'c')), {ShareNum(s)}, share.size(),
                           std::make_shared<platform::rpc::Referenceable>()));
      auto& writer = r.writers.at(ShareNum(s));
      run(io, writer->write(0, share));
      run(io, writer->close());
    }
  }

  std::string share_path(const TestFile& f, int s) {
    for (auto& [n, path] : servers[static_cast<size_t>(s % SERVERS)]->storage->get_shares(
             StorageIndex(f.storage_index))) {
      if (n == ShareNum(s)) return path;
    }
    throw KeyError("no such share");
  }

  testing::ReadResult read(const TestFile& f, uint64_t offset = 0,
                           std::optional<uint64_t> size = std::nullopt) {
    if (nodes.empty()) {
      nodes.push_back(DownloadNode::create(f.verifycap, broker, nullptr, nullptr, nullptr,
                                           DownloadStatus::create(f.storage_index, f.data.size()),
                                           clock));
    }
    auto c = std::make_shared<TestConsumer>();
    auto outcome = std::make_shared<util::testing::Outcome<ConsumerPtr>>();
    try {
      outcome->value = run(io, nodes.back()->read(c, offset, size));
    } catch (...) {
      outcome->error = std::current_exception();
    }
    outcome->done = true;
    return {outcome, c};
  }

  platform::testing::TempDir dir;
  asio::io_context io{1};
  platform::clock::ManualClock clock{io.get_executor(), 1.7e9};
  std::vector<std::unique_ptr<storage::testing::LoopbackHttpStorage>> servers;
  std::shared_ptr<platform::rpc::Tub> server_tub, client_tub;
  std::vector<platform::rpc::RemoteReferencePtr> rrefs;
  std::vector<StorageServerPtr> adapters;
  std::shared_ptr<testing::FakeBroker> broker = std::make_shared<testing::FakeBroker>();
  std::vector<std::shared_ptr<DownloadNode>> nodes;
  bool overrun = true;
};

INSTANTIATE_TEST_SUITE_P(BothProtocols, OverProtocols,
                         ::testing::Values(Protocol::remote_object, Protocol::http),
                         [](const auto& info) {
                           return info.param == Protocol::http ? "Http" : "RemoteObject";
                         });

TEST_P(OverProtocols, WholeAndRangedReads) {
  for (bool tolerant : {true, false}) {
    SCOPED_TRACE(tolerant);
    overrun = tolerant;
    nodes.clear();
    auto f = encode_test_file(random_bytes(20000 + (tolerant ? 0 : 7), 3), 3, 6, 3000);
    upload(f);
    const std::vector<std::pair<uint64_t, std::optional<uint64_t>>> ranges = {
        {0, std::nullopt}, {2999, 2}, {7000, 9000}, {19990, std::nullopt}, {20000, 5}};
    for (auto [off, size] : ranges) {
      auto r = read(f, off, size);
      ASSERT_TRUE(r.ok()) << off << ": " << r.text();
      EXPECT_EQ(r.consumer->data, expected(f, off, size)) << off;
    }
  }
}

TEST_P(OverProtocols, DamagedSharesAreRoutedAround) {
  auto f = encode_test_file(random_bytes(9000, 3), 3, 6, 3000);
  upload(f);
  testing::truncate_share_file(share_path(f, 0), 500);
  testing::flip_share_bit(share_path(f, 1), 36 + 10);
  testing::overwrite_share(share_path(f, 2), 0, testing::big_endian(3, 4));
  auto r = read(f);
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.consumer->data, f.data);
  // The flipped block was reported to its server.
  const auto& s1 = nodes.back()->shares();
  bool corrupt = false;
  for (const auto& s : s1) corrupt = corrupt || (s->shnum() == ShareNum(1) && s->had_corruption());
  EXPECT_TRUE(corrupt);
}

TEST_P(OverProtocols, TooFewSharesFail) {
  auto f = encode_test_file(random_bytes(9000, 3), 3, 6, 3000);
  upload(f);
  for (int s = 0; s < 4; ++s) testing::truncate_share_file(share_path(f, s), 100);
  EXPECT_THAT(read(f).text(), HasSubstr("NotEnoughSharesError: ran out of shares"));
}

}  // namespace
}  // namespace orvanta::immutable::downloader
