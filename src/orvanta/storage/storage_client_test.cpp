// The storage client adapters: one table of the behaviour both protocols
// share, run over each, then what only one of them does.
#include "orvanta/storage/storage_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "orvanta/storage/http_test_support.h"
#include "orvanta/storage/remote_storage.h"
#include "orvanta/util/base32.h"
#include "platform/rpc/errors.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/test_support.h"
#include "platform/rpc/tub.h"
#include "platform/testing/temp_dir.h"
#include "platform/web/base64.h"

namespace orvanta::storage {
namespace storage_client_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::rpc::RemoteException;
using platform::rpc::testing::run;
using platform::rpc::testing::spin_for;
using ::testing::HasSubstr;

// The tests share this index and these secrets. Each starts its own server on its own temporary
// directory, so they never see each other's shares.
const StorageIndex kIndex(Bytes(16, 0x61));
const LeaseRenewSecret kRenew(Bytes(32, 'r'));
const LeaseCancelSecret kCancel(Bytes(32, 'c'));
const SlotSecrets kSlot{WriteEnablerSecret(Bytes(32, 'w')), kRenew, kCancel};

std::set<ShareNum> shares(std::initializer_list<int> numbers) {
  std::set<ShareNum> out;
  for (int n : numbers) out.insert(ShareNum(n));
  return out;
}

// Accepts a map keyed by ShareNum, so writers, readers and read data can all be compared with
// shares().
template <typename M>
std::set<ShareNum> keys(const M& m) {
  std::set<ShareNum> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

enum class Protocol { remote_object, http };

// One storage server reachable both ways; what HTTP requests arrived, as
// "<method> <path> <upload secret>".
class Adapters : public ::testing::Test {
 protected:
  // Builds two roads to one storage object: the HTTP server holds it, and face exposes the same
  // server->storage through a Tub. Each step feeds the next, with the port going into the location
  // and the furl into get_reference. Both adapters are made every time; the argument only picks
  // the one that adapter points to.
  void start(Protocol protocol) {
    server.emplace(io, clock, dir.path(), StorageServerOptions{}, HTTPServerOptions{},
                   platform::web::testing::make_certificate(),
                   [this](platform::web::Handler inner) { return record(std::move(inner)); });
    face = FoolscapStorageServer::create(server->storage);
    server_tub = std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
    // Port 0 lets the system choose a free port, which the location below then needs.
    uint16_t port = server_tub->listen_on("tcp:0:interface=127.0.0.1");
    server_tub->set_location(fmt::format("tcp:127.0.0.1:{}", port));
    std::string furl = server_tub->register_reference(face);
    server_tub->start_service();
    client_tub = std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
    client_tub->start_service();
    rref = run(io, client_tub->get_reference(furl));

    StorageClientFactory factory(std::string("tcp"), nullptr);
    http = std::make_shared<HTTPStorageServer>(factory.create_storage_client(server->nurl, clock));
    // The lambda reads the member at every call, so a test that resets or replaces rref changes
    // what the adapter talks to.
    rpc = std::make_shared<RemoteObjectStorageServer>([this] { return rref; });
    adapter = protocol == Protocol::http ? StorageServerPtr(http) : StorageServerPtr(rpc);
  }

  // The reference is dropped before the Tubs stop, the client's first. The last spin lets handlers
  // still queued on the io_context run before the members are destroyed.
  void TearDown() override {
    rref.reset();
    adapter.reset();
    run(io, client_tub->stop());
    run(io, server_tub->stop());
    spin_for(io, 0.02);
  }

  platform::web::Handler record(platform::web::Handler inner) {
    // Captures of a coroutine lambda live in the closure and not in the coroutine's frame, so this
    // handler must outlive the requests it serves.
    return [this, inner](platform::web::Request& req) -> asio::awaitable<platform::web::Response> {
      std::string upload;
      // The prefix "upload-secret " is 14 characters long, hence substr(14). A request without
      // that secret is recorded with an empty last field.
      for (auto v : req.headers.get_all("X-Quarn-Authorization"))
        if (v.starts_with("upload-secret ")) upload = std::string(v.substr(14));
      requests.push_back(req.method + " " + std::string(req.path()) + " " + upload);
      co_return co_await inner(req);
    };
  }

  // The canary is a real object because the remote-object adapter sends it along; the HTTP adapter
  // ignores it.
  AllocateBucketsResult allocate(std::set<ShareNum> numbers, Offset size) {
    return run(io, adapter->allocate_buckets(kIndex, kRenew, kCancel, std::move(numbers), size,
                                             std::make_shared<platform::rpc::Referenceable>()));
  }
  // Writes data at offset 0 of one share under the given tests, sets no new length, and asks for
  // bytes [0, 4) in the same call.
  TestAndWriteResult write_slot(ShareNum n, Bytes data, std::vector<EqualityTest> tests = {},
                                const SlotSecrets& secrets = kSlot,
                                const StorageIndex& si = kIndex) {
    ClientTestAndWriteVectorsForShares v{
        {n, {std::move(tests), {{0, std::move(data)}}, std::nullopt}}};
    return run(io, adapter->slot_testv_and_readv_and_writev(si, secrets, std::move(v), {{0, 4}}));
  }

  platform::testing::TempDir dir;
  // Servers and clients share this one loop and progress only while a test drives it. It is
  // declared ahead of the members built on its executor, so it is destroyed after them.
  asio::io_context io{1};
  platform::clock::ManualClock clock{io.get_executor(), 1.7e9};
  std::optional<testing::LoopbackHttpStorage> server;
  std::shared_ptr<FoolscapStorageServer> face;
  std::shared_ptr<platform::rpc::Tub> server_tub, client_tub;
  platform::rpc::RemoteReferencePtr rref;
  std::shared_ptr<HTTPStorageServer> http;
  std::shared_ptr<RemoteObjectStorageServer> rpc;
  StorageServerPtr adapter;
  std::vector<std::string> requests;
};

class AdapterTest : public Adapters, public ::testing::WithParamInterface<Protocol> {
 protected:
  void SetUp() override { start(GetParam()); }
};

class HttpAdapterTest : public Adapters {
 protected:
  void SetUp() override { start(Protocol::http); }
};

class RemoteObjectAdapterTest : public Adapters {
 protected:
  void SetUp() override { start(Protocol::remote_object); }
};

// Each TEST_P of AdapterTest runs once per protocol, with a name ending in /RemoteObject or /Http.
INSTANTIATE_TEST_SUITE_P(BothProtocols, AdapterTest,
                         ::testing::Values(Protocol::remote_object, Protocol::http),
                         [](const auto& info) {
                           return info.param == Protocol::http ? "Http" : "RemoteObject";
                         });

// Takes share 0 through a full upload and aborts share 1, then checks that the server counts only
// share 0 as stored.
TEST_P(AdapterTest, SharesAreUploadedListedAndReadBack) {
  AllocateBucketsResult a = allocate(shares({0, 1}), 20);
  EXPECT_TRUE(a.already_have.empty());
  ASSERT_EQ(keys(a.writers), shares({0, 1}));
  Bytes data("0123456789abcdefghij");
  run(io, a.writers.at(ShareNum(0))->write(0, data.substr(0, 10)));
  // The two chunks of 10 fill the 20 allocated bytes. Without this one, close() over HTTP would
  // throw for [10, 20).
  run(io, a.writers.at(ShareNum(0))->write(10, data.substr(10)));
  run(io, a.writers.at(ShareNum(0))->close());
  run(io, a.writers.at(ShareNum(1))->abort());
  // Closing and aborting must both release the writer on the server.
  EXPECT_EQ(server->storage->open_writer_count(), 0u);

  // The aborted share 1 can be allocated again, while the finished share 0 is reported as already
  // there.
  AllocateBucketsResult again = allocate(shares({0, 1, 2}), 20);
  EXPECT_EQ(again.already_have, shares({0}));
  EXPECT_EQ(keys(again.writers), shares({1, 2}));
  for (auto& [n, w] : again.writers) run(io, w->abort());

  auto readers = run(io, adapter->get_buckets(kIndex));
  ASSERT_EQ(keys(readers), shares({0}));
  IRemoteBucketReader& r = *readers.at(ShareNum(0));
  // The ranges probe the end of the 20-byte share: 100 bytes from 0 give all 20, 10 from 15 give
  // the last 5, 5 from 20 give none, and 4 from 3 lie wholly inside.
  struct Read {
    Offset offset;
    ReadSize length;
    Bytes expected;
  } reads[] = {
      {0, 100, data}, {15, 10, data.substr(15)}, {20, 5, Bytes()}, {3, 4, data.substr(3, 4)}};
  for (const Read& rd : reads) {
    SCOPED_TRACE(fmt::format("read {} at {}", rd.length, rd.offset));
    EXPECT_EQ(run(io, r.read(rd.offset, rd.length)), rd.expected);
  }
  run(io, r.advise_corrupt_share("bad block"_b));
  EXPECT_EQ(std::distance(fs::directory_iterator(server->storage->corruption_advisory_dir()),
                          fs::directory_iterator()),
            1);
}

// Nothing has been stored, so each call names shares that do not exist, and the test passes only
// if none of them throws.
TEST_P(AdapterTest, LeasesOnUnknownIndexesAndSlotReadsOfMissingSlotsAreQuiet) {
  run(io, adapter->add_lease(kIndex, kRenew, kCancel));
  EXPECT_TRUE(run(io, adapter->slot_readv(kIndex, {}, {{0, 4}})).empty());
  run(io, adapter->advise_corrupt_share("immutable"_b, kIndex, ShareNum(4), "gone"_b));
  // The directory may be absent or present but empty; both mean that no advisory was written.
  EXPECT_FALSE(fs::exists(server->storage->corruption_advisory_dir()) &&
               !fs::is_empty(server->storage->corruption_advisory_dir()));
}

TEST_P(AdapterTest, SlotsAreTestedWrittenAndRead) {
  EXPECT_TRUE(write_slot(ShareNum(0), Bytes("zero data")).applied);
  EXPECT_TRUE(write_slot(ShareNum(1), Bytes("one! data")).applied);
  // The stored bytes are "zero", not "nope", so the write is refused. The read data still covers
  // both shares, although the vectors name only share 0.
  TestAndWriteResult failed = write_slot(ShareNum(0), Bytes("ZERO"), {{0, 4, Bytes("nope")}});
  EXPECT_FALSE(failed.applied);
  EXPECT_EQ(failed.read_data.at(ShareNum(0)), ReadData{Bytes("zero")});
  EXPECT_EQ(failed.read_data.at(ShareNum(1)), ReadData{Bytes("one!")});

  // The empty list asks for all shares. Each holds nine bytes, so the range {5, 100} gives just
  // the four from offset 5.
  auto all = run(io, adapter->slot_readv(kIndex, {}, {{0, 4}, {5, 100}}));
  EXPECT_EQ(all.at(ShareNum(0)), (ReadData{Bytes("zero"), Bytes("data")}));
  EXPECT_EQ(all.at(ShareNum(1)), (ReadData{Bytes("one!"), Bytes("data")}));
  // One share with one range takes the HTTP adapter's path without gathering.
  auto one = run(io, adapter->slot_readv(kIndex, {ShareNum(1)}, {{0, 3}}));
  EXPECT_EQ(keys(one), shares({1}));
  EXPECT_EQ(one.at(ShareNum(1)), ReadData{Bytes("one")});

  // Only the write enabler differs from kSlot, so it alone can be the cause of the refusal.
  SlotSecrets wrong{WriteEnablerSecret(Bytes(32, 'x')), kRenew, kCancel};
  try {
    write_slot(ShareNum(0), Bytes("evil"), {}, wrong);
    // Without this line the test would pass silently if the write were accepted.
    ADD_FAILURE();
  } catch (const RemoteException& e) {
    EXPECT_EQ(e.remote_type(), "orvanta.interfaces.BadWriteEnablerError");
  }
}

TEST_F(HttpAdapterTest, EachAllocationDrawsItsOwnUploadSecret) {
  AllocateBucketsResult a = allocate(shares({0, 1}), 4);
  for (auto& [n, w] : a.writers) run(io, w->write(0, Bytes("data")));
  AllocateBucketsResult b = allocate(shares({2}), 4);
  // One allocation, two writes and a second allocation make four requests, so requests[3] is the
  // one whose secret must differ.
  ASSERT_EQ(requests.size(), 4u);
  std::string si = std::string(util::si_b2a(kIndex.view()).as_chars());
  // The secret is whatever follows the last space of the recorded line.
  std::string first = requests[0].substr(requests[0].rfind(' ') + 1);
  std::string second = requests[3].substr(requests[3].rfind(' ') + 1);
  // The header carries the secret as base64, so it is decoded before its 20 bytes are counted.
  EXPECT_EQ(platform::web::base64_decode(first).size(), 20u);
  EXPECT_EQ(requests[0], "POST /storage/v1/immutable/" + si + " " + first);
  EXPECT_EQ(requests[1], "PATCH /storage/v1/immutable/" + si + "/0 " + first);
  EXPECT_EQ(requests[2], "PATCH /storage/v1/immutable/" + si + "/1 " + first);
  EXPECT_NE(second, first);
}

TEST_F(HttpAdapterTest, CloseWaitsForTheLastWriteAndNamesWhatIsMissing) {
  AllocateBucketsResult a = allocate(shares({0, 1, 2}), 20);
  // Close right behind the last write: it completes once that write has.
  IRemoteBucketWriter& w0 = *a.writers.at(ShareNum(0));
  bool closed = false;
  // Nothing runs until spin_until drives the loop. The write is queued first, so it is already
  // counted as in flight when close() starts, and close() has to wait for it.
  asio::co_spawn(io, w0.write(0, Bytes(20, 'a')), [](std::exception_ptr) {});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await w0.close();
        closed = true;
      },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  EXPECT_TRUE(platform::rpc::testing::spin_until(io, [&] { return closed; }));
  size_t sent = requests.size();
  run(io, w0.close());  // already complete: nothing more is asked
  EXPECT_EQ(requests.size(), sent);

  run(io, a.writers.at(ShareNum(1))->write(0, Bytes(10, 'b')));
  // Share 1 has its first 10 bytes, so its range comes from the server's answer; share 2 was never
  // written, so its range is the one set by the writer's constructor.
  struct Case {
    int share;
    std::string missing;
  } cases[] = {{1, "bytes [10, 20) were never written"}, {2, "bytes [0, 20) were never written"}};
  for (const Case& c : cases) {
    try {
      run(io, a.writers.at(ShareNum(c.share))->close());
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.missing));
    }
  }
}

TEST_F(HttpAdapterTest, EmptyReadsAndWritesAreAnsweredWithoutARequest) {
  AllocateBucketsResult a = allocate(shares({0}), 4);
  IRemoteBucketWriter& w = *a.writers.at(ShareNum(0));
  // Returns before any request; the next write alone completes the four-byte share.
  run(io, w.write(2, Bytes()));
  run(io, w.write(0, Bytes("abcd")));
  StorageIndex slot(Bytes(16, 0x62));
  write_slot(ShareNum(5), Bytes("slot"), {}, kSlot, slot);
  auto readers = run(io, adapter->get_buckets(kIndex));
  // Taken after the set-up, so only the reads below are counted.
  size_t sent = requests.size();
  EXPECT_EQ(run(io, readers.at(ShareNum(0))->read(1, 0)), Bytes());
  // Only {1, 2} is sent, which is the single extra request. The empty range keeps its place in the
  // answer, ahead of "lo", the two bytes of "slot" from offset 1.
  auto reads = run(io, adapter->slot_readv(slot, {ShareNum(5)}, {{0, 0}, {1, 2}}));
  EXPECT_EQ(reads.at(ShareNum(5)), (ReadData{Bytes(), Bytes("lo")}));
  EXPECT_EQ(requests.size(), sent + 1);
}

TEST_F(HttpAdapterTest, HttpRefusalsReachWritersAsRemoteFailures) {
  AllocateBucketsResult a = allocate(shares({0}), 4);
  // The abort ends the upload on the server, so the same writer's next write is answered with 404
  // and arrives converted to a RemoteException.
  run(io, a.writers.at(ShareNum(0))->abort());
  try {
    run(io, a.writers.at(ShareNum(0))->write(0, Bytes("late")));
    ADD_FAILURE();
  } catch (const RemoteException& e) {
    EXPECT_EQ(e.remote_type(), "orvanta.storage.http_client.ClientException");
    // Code and message are compared; the body that follows them is not.
    EXPECT_THAT(e.remote_text(), ::testing::StartsWith("(404, 'Not Found', "));
  }
}

TEST_F(HttpAdapterTest, AdvisoriesCarryTheirReasonAsEscapedText) {
  AllocateBucketsResult a = allocate(shares({0}), 4);
  run(io, a.writers.at(ShareNum(0))->write(0, Bytes("abcd")));
  // The byte 0xff is not valid UTF-8, so the stored advisory holds the four characters \xff in its
  // place.
  run(io, adapter->advise_corrupt_share("immutable"_b, kIndex, ShareNum(0), "bad \xff block"_b));
  fs::path advisory = fs::directory_iterator(server->storage->corruption_advisory_dir())->path();
  EXPECT_THAT(platform::testing::read_file(advisory), HasSubstr("bad \\xff block"));
  EXPECT_THROW(run(io, adapter->advise_corrupt_share("other"_b, kIndex, ShareNum(0), "x"_b)),
               ValueError);
}

TEST_F(RemoteObjectAdapterTest, WithoutAReferenceCallsFailAtOnceAndAdvisoriesAreDropped) {
  // The adapter's getter now returns null, which makes each call fail in rref() before anything is
  // sent.
  rref.reset();
  EXPECT_THROW(run(io, adapter->get_version()), platform::rpc::DeadReferenceError);
  EXPECT_THROW(run(io, adapter->get_buckets(kIndex)), platform::rpc::DeadReferenceError);
  // Passes by not throwing: the same failure is logged inside the adapter.
  run(io, adapter->advise_corrupt_share("immutable"_b, kIndex, ShareNum(0), "x"_b));
}

// A storage server whose every read answers more bytes than were asked.
class OverlongReader final : public platform::rpc::Referenceable {
 public:
  OverlongReader() : Referenceable(RIBucketReader()) {
    on_sync("read", [](const platform::rpc::CallArgs& a) {
      // Five bytes too many: a read of 4 is answered with 9.
      return platform::rpc::Value(Bytes(static_cast<size_t>(a["length"].as_int()) + 5, 'r'));
    });
  }
};
class Overlong final : public platform::rpc::Referenceable {
 public:
  Overlong() : Referenceable(RIStorageServer()) {
    using platform::rpc::CallArgs;
    using RValue = platform::rpc::Value;
    on_sync("get_buckets", [](const CallArgs&) {
      return RValue::dict({{RValue(0), RValue(std::make_shared<OverlongReader>())}});
    });
    on_sync("slot_readv", [](const CallArgs& a) {
      RValue::Items reads;
      // Each range arrives as an (offset, size) tuple, so items()[1] is the size, and three bytes
      // are added to it. The answer is filed under share 1 whatever shares were asked for.
      for (const RValue& r : a["readv"].items())
        reads.emplace_back(Bytes(static_cast<size_t>(r.items()[1].as_int()) + 3, 's'));
      return RValue::dict({{RValue(1), RValue::list(std::move(reads))}});
    });
  }
};

TEST_F(RemoteObjectAdapterTest, AnswersLongerThanAskedAreCutToWhatWasAsked) {
  std::string furl = server_tub->register_reference(std::make_shared<Overlong>());
  // Replacing the member is enough to point the existing adapter at the overlong server.
  rref = run(io, client_tub->get_reference(furl));
  auto readers = run(io, adapter->get_buckets(kIndex));
  ASSERT_EQ(keys(readers), shares({0}));
  EXPECT_EQ(run(io, readers.at(ShareNum(0))->read(2, 4)), Bytes("rrrr"));
  // The server answers with 5 and 4 bytes, which are cut to the 2 and 1 asked for, each by its own
  // entry of the read vector.
  auto reads = run(io, adapter->slot_readv(kIndex, {}, {{0, 2}, {5, 1}}));
  EXPECT_EQ(reads.at(ShareNum(1)), (ReadData{Bytes("ss"), Bytes("s")}));
}

}  // namespace storage_client_test
}  // namespace orvanta::storage
