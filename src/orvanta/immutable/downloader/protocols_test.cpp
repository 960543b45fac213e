// Downloads and checks over both storage protocols: real storage servers
// behind the remote-object interface and the HTTP storage server on
// loopback, reached through the storage client adapters.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "orvanta/immutable/checker.h"
#include "orvanta/immutable/downloader/node.h"
#include "orvanta/immutable/downloader/share.h"
#include "orvanta/storage/http_test_support.h"
#include "orvanta/storage/remote_storage.h"
#include "orvanta/storage/storage_client.h"
#include "orvanta/testing/immutable.h"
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

// With share s on server s % 4, a file of six shares puts 0 and 4 on server 0, 1 and 5 on server
// 1, and one each on the other two.
constexpr int SERVERS = 4;

// Share reads of a server whose `broken` flag is set end after a few bytes of
// their announced body: the server breaks the connection mid-answer.
asio::awaitable<platform::web::Response> break_share_reads(std::shared_ptr<bool> broken,
                                                           platform::web::Handler inner,
                                                           platform::web::Request& request) {
  // Passes on at most three bytes of the first piece and then reports the end. The announced
  // length is left as it was, so the client sees a body that stops short.
  struct FirstBytes final : platform::web::BodySource {
    std::shared_ptr<platform::web::BodySource> inner;
    bool sent = false;
    asio::awaitable<std::optional<Bytes>> next() override {
      if (sent) co_return std::nullopt;
      sent = true;
      std::optional<Bytes> piece = co_await inner->next();
      if (piece && piece->size() > 3) piece->resize(3);
      co_return piece;
    }
  };
  platform::web::Response answer = co_await inner(request);
  // Only partial-content answers to GET are cut, which is how share reads come back. Listing
  // shares, uploading and reporting corruption go on working on a broken server.
  if (*broken && request.method == "GET" && answer.status == 206 && answer.source) {
    auto first = std::make_shared<FirstBytes>();
    // The original source must be moved into the wrapper before answer.source is overwritten with
    // it.
    first->inner = std::move(answer.source);
    answer.source = std::move(first);
  }
  co_return answer;
}

// A remote-object server's reader whose reads stop the server's tub while
// they are under way, once `broken` is set: the call's connection is lost.
class BreakingReader final : public IRemoteBucketReader {
 public:
  BreakingReader(RemoteBucketReaderPtr inner, std::shared_ptr<bool> broken,
                 std::shared_ptr<platform::rpc::Tub> tub)
      : inner_(std::move(inner)), broken_(std::move(broken)), tub_(std::move(tub)) {}
  asio::awaitable<ShareData> read(Offset offset, ReadSize length) override {
    if (*broken_) {
      // The stop is spawned and not awaited, so it runs alongside the read below. Awaiting it
      // would take the connection down before the call was even made, which is a different failure
      // from losing it midway.
      asio::co_spawn(co_await asio::this_coro::executor, tub_->stop(), asio::detached);
    }
    co_return co_await inner_->read(offset, length);
  }
  asio::awaitable<void> advise_corrupt_share(Bytes reason) override {
    co_await inner_->advise_corrupt_share(std::move(reason));
  }

 private:
  RemoteBucketReaderPtr inner_;
  std::shared_ptr<bool> broken_;
  std::shared_ptr<platform::rpc::Tub> tub_;
};

// Forwards each call to the wrapped server and changes only what get_buckets hands out. Finding
// shares therefore succeeds on a broken server, and the trouble starts with the first read.
class BreakingServer final : public IStorageServer {
 public:
  BreakingServer(StorageServerPtr inner, std::shared_ptr<bool> broken,
                 std::shared_ptr<platform::rpc::Tub> tub)
      : inner_(std::move(inner)), broken_(std::move(broken)), tub_(std::move(tub)) {}
  asio::awaitable<VersionMessage> get_version() override { return inner_->get_version(); }
  asio::awaitable<AllocateBucketsResult> allocate_buckets(StorageIndex si, LeaseRenewSecret renew,
                                                          LeaseCancelSecret cancel,
                                                          std::set<ShareNum> shares, Offset size,
                                                          Canary canary) override {
    return inner_->allocate_buckets(std::move(si), std::move(renew), std::move(cancel),
                                    std::move(shares), size, std::move(canary));
  }
  asio::awaitable<void> add_lease(StorageIndex si, LeaseRenewSecret renew,
                                  LeaseCancelSecret cancel) override {
    return inner_->add_lease(std::move(si), std::move(renew), std::move(cancel));
  }
  asio::awaitable<std::map<ShareNum, RemoteBucketReaderPtr>> get_buckets(StorageIndex si) override {
    auto readers = co_await inner_->get_buckets(std::move(si));
    // Readers are wrapped whether or not the flag is set. Each read looks at the shared flag
    // again, so a test can raise it after setup and even after readers were handed out.
    for (auto& [n, r] : readers) r = std::make_shared<BreakingReader>(r, broken_, tub_);
    co_return readers;
  }
  asio::awaitable<std::map<ShareNum, ReadData>> slot_readv(StorageIndex si,
                                                           std::vector<ShareNum> shares,
                                                           ReadVector readv) override {
    return inner_->slot_readv(std::move(si), std::move(shares), std::move(readv));
  }
  asio::awaitable<TestAndWriteResult> slot_testv_and_readv_and_writev(
      StorageIndex si, SlotSecrets secrets, ClientTestAndWriteVectorsForShares tw,
      ReadVector readv) override {
    return inner_->slot_testv_and_readv_and_writev(std::move(si), std::move(secrets), std::move(tw),
                                                   std::move(readv));
  }
  asio::awaitable<void> advise_corrupt_share(Bytes type, StorageIndex si, ShareNum n,
                                             Bytes reason) override {
    return inner_->advise_corrupt_share(std::move(type), std::move(si), n, std::move(reason));
  }

 private:
  StorageServerPtr inner_;
  std::shared_ptr<bool> broken_;
  std::shared_ptr<platform::rpc::Tub> tub_;
};

// Runs each test once per protocol against the same kind of storage servers. Tests work through
// upload(), read() and the broker, and reach into a server's files only to damage shares.
class OverProtocols : public ::testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override {
    client_tub = std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
    client_tub->start_service();
    storage::StorageClientFactory factory(std::string("tcp"), nullptr);
    for (int i = 0; i < SERVERS; ++i) {
      // The flag is shared by this list and by whichever wrapper serves the protocol in use, so a
      // test breaks server i by setting entry i.
      auto broken = broken_reads.emplace_back(std::make_shared<bool>(false));
      auto wrap = [broken](platform::web::Handler inner) -> platform::web::Handler {
        // This lambda is no coroutine itself: it passes copies of the flag and the handler as
        // arguments, which then live in the coroutine's own frame for as long as the answer takes.
        return [broken, inner](platform::web::Request& r) {
          return break_share_reads(broken, inner, r);
        };
      };
      // The HTTP server is started for both protocols because it owns the storage. In the
      // remote-object case the tub below serves that same storage directly, and the HTTP side is
      // not used by the client.
      servers.push_back(std::make_unique<storage::testing::LoopbackHttpStorage>(
          io, clock, dir.path() / fmt::format("server{}", i), storage::StorageServerOptions{},
          storage::HTTPServerOptions{}, platform::web::testing::make_certificate(), wrap));
      auto& ss = servers.back()->storage;
      StorageServerPtr adapter;
      if (GetParam() == Protocol::http) {
        adapter = std::make_shared<storage::HTTPStorageServer>(
            factory.create_storage_client(servers.back()->nurl, clock));
      } else {
        // A tub of its own for each server, so that one connection can be lost alone.
        auto tub = server_tubs.emplace_back(
            std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock));
        // Port 0 lets the system choose a free port. The location can only be set once that port
        // is known, and it has to be set before register_reference builds the furl from it.
        const uint16_t port = tub->listen_on("tcp:0:interface=127.0.0.1");
        tub->set_location(fmt::format("tcp:127.0.0.1:{}", port));
        tub->start_service();
        const std::string furl =
            tub->register_reference(storage::FoolscapStorageServer::create(ss));
        // Waits for the connection here, so that a test starts with a live reference.
        rrefs.push_back(run(io, client_tub->get_reference(furl)));
        adapter = std::make_shared<BreakingServer>(
            std::make_shared<storage::RemoteObjectStorageServer>([r = rrefs.back()] { return r; }),
            broken, tub);
      }
      adapters.push_back(adapter);
      // The version is worked out on each call and reads overrun through this, so a test can
      // change the setting after setup.
      broker->servers.push_back(std::make_shared<testing::ServerRecord>(i, adapter, [this, ss] {
        return std::optional(testing::with_read_overrun(ss->get_version(), overrun));
      }));
    }
  }

  // Users go before what they use: nodes, then the broker's records, the adapters and the
  // references, and only then the tubs. A tub that a broken read has already stopped is stopped a
  // second time here. The short spin at the end lets handlers still queued on the loop run while
  // their objects exist.
  void TearDown() override {
    nodes.clear();
    broker->servers.clear();
    adapters.clear();
    rrefs.clear();
    run(io, client_tub->stop());
    for (auto& tub : server_tubs) run(io, tub->stop());
    platform::rpc::testing::spin_for(io, 0.02);
  }

  // Uploads every share through the protocol: share s on server s % 4.
  void upload(const TestFile& f) {
    // Each share gets an allocation of its own, with room for exactly its bytes. If the server
    // declines it, at() throws and the test ends there. The share is complete only after close().
    for (int s = 0; s < f.n; ++s) {
      const Bytes share = f.share_bytes(s);
      auto& adapter = adapters[static_cast<size_t>(s % SERVERS)];
      auto r = run(io, adapter->allocate_buckets(f.storage_index, LeaseRenewSecret(Bytes(32, 'r')),
                                                 LeaseCancelSecret(Bytes(32, 'c')), {ShareNum(s)},
                                                 share.size(),
                                                 std::make_shared<platform::rpc::Referenceable>()));
      auto& writer = r.writers.at(ShareNum(s));
      run(io, writer->write(0, share));
      run(io, writer->close());
    }
  }

  // Looks the share up in the server's storage directly, so that a test can damage the file
  // without the protocol taking part. A share that was not uploaded throws instead of giving an
  // empty path.
  std::string share_path(const TestFile& f, int s) {
    for (auto& [n, path] :
         servers[static_cast<size_t>(s % SERVERS)]->storage->get_shares(f.storage_index)) {
      if (n == ShareNum(s)) return path;
    }
    throw KeyError("no such share");
  }

  testing::ReadResult read(const TestFile& f, uint64_t offset = 0,
                           std::optional<uint64_t> size = std::nullopt) {
    // The node is created for the first file read and then reused, whatever f is passed later. A
    // test that moves to another file must clear nodes first, or it goes on reading the old one.
    if (nodes.empty()) {
      nodes.push_back(DownloadNode::create(f.verifycap, broker, nullptr, {}, {},
                                           DownloadStatus::create(f.storage_index, f.data.size()),
                                           clock));
    }
    auto c = std::make_shared<TestConsumer>();
    auto outcome = std::make_shared<util::testing::Outcome<ConsumerPtr>>();
    // A failed download is stored in the outcome rather than thrown, so that tests can compare its
    // text.
    try {
      outcome->value = run(io, nodes.back()->read(c, offset, size));
    } catch (...) {
      outcome->error = std::current_exception();
    }
    outcome->done = true;
    return {outcome, c};
  }

  // Members are destroyed in reverse order, so the directory outlives the servers that keep files
  // in it, and the loop and the clock outlive the objects built on them.
  platform::testing::TempDir dir;
  asio::io_context io{1};
  // No test here advances this clock, so results do not depend on waits measured by it.
  platform::clock::ManualClock clock{io.get_executor(), 1.7e9};
  std::vector<std::unique_ptr<storage::testing::LoopbackHttpStorage>> servers;
  std::shared_ptr<platform::rpc::Tub> client_tub;
  std::vector<std::shared_ptr<platform::rpc::Tub>> server_tubs;
  std::vector<std::shared_ptr<bool>> broken_reads;
  std::vector<platform::rpc::RemoteReferencePtr> rrefs;
  std::vector<StorageServerPtr> adapters;
  std::shared_ptr<testing::GridBroker> broker = std::make_shared<testing::GridBroker>();
  std::vector<std::shared_ptr<DownloadNode>> nodes;
  // Whether the servers' version message says that reads past the end of a share are tolerated.
  // The reader has to manage with either answer.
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
    // Without this, the second round would read the first round's file through the old node.
    nodes.clear();
    auto f = encode_test_file(random_bytes(20000 + (tolerant ? 0 : 7), 3), 3, 6, 3000);
    upload(f);
    // {2999, 2} crosses the first segment boundary, and {7000, 9000} covers parts of segments 2 to
    // 5. {20000, 5} is empty for the file of 20000 bytes but returns five bytes from the one of
    // 20007.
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
  // Three of the six shares are spoilt, each in its own way: cut off inside block 0, one bit
  // flipped within block 0, and an unknown version number. Shares 3, 4 and 5 are just enough, so
  // none of them may be missed.
  testing::truncate_share_file(share_path(f, 0), 500);
  testing::flip_share_bit(share_path(f, 1), 36 + 10);
  testing::overwrite_share(share_path(f, 2), 0, testing::big_endian(3, 4));
  auto r = read(f);
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.consumer->data, f.data);
  // The flipped block was reported to its server.
  const auto& s1 = nodes.back()->shares();
  bool corrupt = false;
  // Looks at the node's own mark on share 1. The other two damaged shares are not checked here.
  for (const auto& s : s1) corrupt = corrupt || (s->shnum() == ShareNum(1) && s->had_corruption());
  EXPECT_TRUE(corrupt);
}

TEST_P(OverProtocols, TooFewSharesFail) {
  auto f = encode_test_file(random_bytes(9000, 3), 3, 6, 3000);
  upload(f);
  // Shares 4 and 5 stay whole, which is one fewer than the three needed.
  for (int s = 0; s < 4; ++s) testing::truncate_share_file(share_path(f, s), 100);
  EXPECT_THAT(read(f).text(), HasSubstr("NotEnoughSharesError: ran out of shares"));
}

// A verifying check loses only the shares of a server whose connection
// breaks in the middle of a read, whichever protocol carried it.
TEST_P(OverProtocols, AVerifyLosesOnlyTheSharesOfAServerWhoseConnectionBreaks) {
  auto f = encode_test_file(random_bytes(9000, 3), 3, 6, 3000);
  upload(f);
  *broken_reads[0] = true;
  Checker checker(f.verifycap, broker->servers, true, true,
                  SecretHolder(Bytes(32, 'L'), Bytes(32, 'C')));
  std::shared_ptr<CheckResults> r;
  // A lost connection must end up in the results and not as an exception from the check. The
  // pointer is declared outside because the macro puts its statement in a scope of its own.
  ASSERT_NO_THROW(r = run(io, checker.start()));
  // Shares 0 and 4 were on the broken server.
  EXPECT_EQ(r->get_share_counter_good(), 4);
  // A read that breaks off says nothing about the share's contents, so the lost shares count
  // neither as corrupt nor as incompatible. They are simply absent from the share map, as the last
  // two lines show for share 0 against share 1.
  EXPECT_TRUE(r->get_corrupt_shares().empty());
  EXPECT_TRUE(r->get_incompatible_shares().empty());
  EXPECT_EQ(r->get_sharemap().count(ShareId(ShareNum(0))), 0u);
  EXPECT_EQ(r->get_sharemap().count(ShareId(ShareNum(1))), 1u);
}

}  // namespace
}  // namespace orvanta::immutable::downloader
