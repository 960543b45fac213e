/*
 * Exercises the storage face as clients meet it, over loopback TCP between rpc tubs that share one
 * io_context. The fixture builds a server in a temporary directory, publishes its face and
 * connects a first client. Tests then make remote calls, driving the loop until each one answers,
 * and check both the reply and what the server holds on disk, in its counters and in its open
 * writers. Connection loss is produced by stopping a client tub. One test runs a Python client
 * against the same port, and the last one works on the server directly, without any tub.
 */
#include "orvanta/storage/remote_storage.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "orvanta/errors.h"
#include "orvanta/stats.h"
#include "orvanta/storage/common.h"
#include "orvanta/storage/server.h"
#include "orvanta/storage/test_values.h"
#include "orvanta/util/fileutil.h"
#include "platform/clock/clock.h"
#include "platform/rpc/errors.h"
#include "platform/rpc/furl.h"
#include "platform/rpc/identity.h"
#include "platform/rpc/test_support.h"
#include "platform/rpc/tub.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::storage {
namespace remote_storage_test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace platform::literals;
using platform::rpc::Referenceable;
using platform::rpc::RemoteException;
using platform::rpc::RemoteReferencePtr;
using platform::rpc::Tub;
using platform::rpc::Value;
using platform::rpc::testing::run;
using platform::rpc::testing::spin_for;
using platform::rpc::testing::spin_until;
using ::testing::HasSubstr;

// The lengths are the exact ones the schemas demand, 16 bytes for an index and 32 for a secret.
// The fill bytes differ so that a mixed-up secret would show.
const Bytes kIndex(16, 0xa5);
const Bytes kRenew(32, 'r');
const Bytes kCancel(32, 'c');
const Bytes kEnabler(32, 'w');
// kIndex as the server's own callers give it.
const StorageIndex kSI(kIndex);

Value ints(std::initializer_list<int> numbers) {
  Value::Items items;
  for (int n : numbers) items.emplace_back(n);
  return Value::list(std::move(items));
}

Value int_set(std::initializer_list<int> numbers) { return Value::set(ints(numbers).items()); }

// A read vector with a single entry, so each share in the answer has a list of one block.
Value read_vector(int64_t offset, int64_t size) {
  return Value::list({Value::tuple({offset, size})});
}

// Only the write enabler can be varied, which is what the slot checks; the order matches the tuple
// the slot handler unpacks.
Value secrets(const Bytes& enabler = kEnabler) { return Value::tuple({enabler, kRenew, kCancel}); }

// {shnum: (test vector, data vector, new length)} from (shnum, testv, datav, new length).
Value tw_vectors(std::vector<std::tuple<int, Value, Value, Value>> shares) {
  Value::Entries entries;
  for (auto& [shnum, testv, datav, new_length] : shares)
    entries.emplace_back(Value(shnum), Value::tuple({testv, datav, new_length}));
  return Value::dict(std::move(entries));
}
Value no_tests() { return Value::list({}); }
// The read size is taken from the specimen, so the two can't disagree: eq_test(0, "hello") asks
// for 5 bytes at 0 and compares them with "hello".
Value eq_test(int64_t offset, const Bytes& specimen) {
  return Value::list({Value::tuple({offset, int64_t(specimen.size()), "eq"_b, specimen})});
}
Value write_at(int64_t offset, const Bytes& data) {
  return Value::list({Value::tuple({offset, data})});
}

// The sorted int keys of a dict.
std::vector<int64_t> keys(const Value& dict) {
  std::vector<int64_t> out;
  for (const auto& [k, v] : dict.entries()) out.push_back(k.as_int());
  // Sorted so that the comparisons don't depend on the order in which the dict arrived.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int64_t> members(const Value& set) {
  std::vector<int64_t> out;
  for (const Value& v : set.items()) out.push_back(v.as_int());
  std::sort(out.begin(), out.end());
  return out;
}

// Left in arrival order, unlike keys() and members(), because the order of the blocks is part of
// what is tested.
std::vector<Bytes> byte_list(const Value& list) {
  std::vector<Bytes> out;
  for (const Value& v : list.items()) out.emplace_back(v.as_bytes());
  return out;
}

// Every regular file below `dir`.
std::vector<std::string> regular_files(const fs::path& dir) {
  std::vector<std::string> out;
  // recursive_directory_iterator throws on a missing directory. Returning early lets the "nothing
  // was written" checks pass whether or not the directory was ever made.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().string());
  return out;
}

// Each test gets its own server, face and connected client. Tests may stop clients.at(0) to cut
// the connection behind ref, and call connect() to get another one.
class RemoteStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stats = std::make_shared<StatsProvider>(clock);
    StorageServerOptions options;
    options.stats_provider = stats;
    // With no disk statistics the space figures in the version map become 2^64, which the version
    // test depends on.
    options.disk_stats = util::unknown_disk_stats();
    ss = StorageServer::create((dir / "storage").string(), Nodeid(Bytes(20, 0x11)), clock, options);
    face = FoolscapStorageServer::create(ss);
    server_tub = make_tub();
    // Port 0 lets the system pick a free port. The real number is known only after listening, so
    // the location is set afterwards and the furl is made from that.
    port = server_tub->listen_on("tcp:0:interface=127.0.0.1");
    server_tub->set_location(fmt::format("tcp:127.0.0.1:{}", port));
    furl = server_tub->register_reference(face);
    server_tub->start_service();
    ref = connect();
  }

  // Goes from the outside in: the client's reference, then the tubs, then the face, then the
  // server.
  void TearDown() override {
    ref.reset();
    // A test may already have stopped its client, so this can be a second stop() on the same tub.
    for (auto& t : tubs) run(io, t->stop());
    // Gives the loop a moment to run what the stops left queued while the tubs, face and server
    // still exist.
    spin_for(io, 0.02);
    tubs.clear();
    face.reset();
    ss.reset();
  }

  // Each tub is recorded in tubs so that TearDown stops it, whichever test made it.
  std::shared_ptr<Tub> make_tub() {
    auto t = std::make_shared<Tub>(io.get_executor(), &clock);
    tubs.push_back(t);
    return t;
  }

  // A reference to the face from a new client tub.
  RemoteReferencePtr connect() {
    auto client = make_tub();
    client->start_service();
    // The client made in SetUp lands at index 0, which is the one the connection-loss tests stop.
    clients.push_back(client);
    return run(io, client->get_reference(furl));
  }

  template <typename... A>
  Value call(const RemoteReferencePtr& r, std::string_view method, A&&... args) {
    // Drives the loop until the call answers; a remote failure comes out as a RemoteException.
    return run(io, r->call_remote(method, std::forward<A>(args)...));
  }
  Value call_args(const RemoteReferencePtr& r, std::string method, std::vector<Value> args) {
    return run(io, r->call_remote_args(std::move(method), std::move(args)));
  }

  // The remote failure of a call that must fail.
  RemoteException failure(const RemoteReferencePtr& r, std::string method,
                          std::vector<Value> args) {
    // Only RemoteException counts as the expected failure. Any other exception goes on up and
    // fails the test.
    try {
      call_args(r, method, std::move(args));
    } catch (const RemoteException& e) {
      return e;
    }
    // ADD_FAILURE does not leave the function, so a blank exception is returned to let the
    // caller's own checks carry on.
    ADD_FAILURE() << method << " did not fail";
    return RemoteException("", "");
  }

  // Allocates share numbers of `size` bytes; returns the writers by number.
  std::map<int64_t, RemoteReferencePtr> allocate(const RemoteReferencePtr& r, Value sharenums,
                                                 int64_t size,
                                                 std::shared_ptr<Referenceable> canary) {
    Value result =
        call(r, "allocate_buckets", kIndex, kRenew, kCancel, sharenums, size, std::move(canary));
    std::map<int64_t, RemoteReferencePtr> writers;
    // Only the new writers are returned; the set of shares already held, result[0], is dropped.
    for (const auto& [k, w] : result[1].entries()) writers[k.as_int()] = w.as_remote();
    return writers;
  }

  fs::path shares_dir() const { return dir / "storage" / "shares"; }
  // Lies below shares_dir(), so an empty listing of shares_dir() also proves that no partial
  // upload is left.
  fs::path incoming_dir() const { return shares_dir() / "incoming"; }

  // Declared first and so destroyed last: the clock and the tubs are built on its executor.
  asio::io_context io{1};
  // Moves only when a test advances it, so time stamps do not depend on how fast the test runs.
  platform::clock::ManualClock clock{io.get_executor(), 1000.0};
  platform::testing::TempDir dir;
  std::shared_ptr<StatsProvider> stats;
  std::shared_ptr<StorageServer> ss;
  std::shared_ptr<FoolscapStorageServer> face;
  std::vector<std::shared_ptr<Tub>> tubs;
  std::vector<std::shared_ptr<Tub>> clients;
  std::shared_ptr<Tub> server_tub;
  uint16_t port = 0;
  std::string furl;
  RemoteReferencePtr ref;
};

TEST_F(RemoteStorageTest, AnImmutableShareMakesTheRoundTrip) {
  EXPECT_EQ(ref->get_remote_interface_name(), "RIStorageServer.protocols.quarn-vesk.org");
  auto canary = std::make_shared<Referenceable>();
  Value result =
      call(ref, "allocate_buckets", kIndex, kRenew, kCancel, int_set({0, 1}), int64_t{10}, canary);
  ASSERT_TRUE(result[0].is_set());
  EXPECT_TRUE(members(result[0]).empty());
  ASSERT_EQ(keys(result[1]), (std::vector<int64_t>{0, 1}));
  for (const auto& [shnum, w] : result[1].entries()) {
    RemoteReferencePtr writer = w.as_remote();
    EXPECT_EQ(writer->get_remote_interface_name(), "RIBucketWriter.protocols.quarn-vesk.org");
    // Six characters, one digit and three marks make 10 bytes, exactly the allocated size.
    Bytes data("share " + std::to_string(shnum.as_int()) + "!!!");
    // The write completes the share, yet the answer carries no flag.
    EXPECT_TRUE(call(writer, "write", int64_t{0}, data).is_none());
    EXPECT_TRUE(call(writer, "close").is_none());
  }

  // Already stored: reported, no new writers.
  result =
      call(ref, "allocate_buckets", kIndex, kRenew, kCancel, int_set({1, 2}), int64_t{10}, canary);
  // Share 0 was not asked for this time, yet it is listed: the answer names the shares the index
  // already has, not just the requested ones.
  EXPECT_EQ(members(result[0]), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(keys(result[1]), (std::vector<int64_t>{2}));

  Value readers = call(ref, "get_buckets", kIndex);
  // Share 2 has an open writer but was never closed, so it is not offered for reading.
  ASSERT_EQ(keys(readers), (std::vector<int64_t>{0, 1}));
  RemoteReferencePtr reader = readers.find(Value(1))->as_remote();
  EXPECT_EQ(reader->get_remote_interface_name(), "RIBucketReader.protocols.quarn-vesk.org");
  // In "share 1!!!" offset 2 is the "a", and five bytes from there end at the digit.
  EXPECT_EQ(Bytes(call(reader, "read", int64_t{2}, int64_t{5}).as_bytes()), "are 1"_b);
  // Reading past the end gives what there is.
  EXPECT_EQ(Bytes(call(reader, "read", int64_t{8}, int64_t{100}).as_bytes()), "!!"_b);
  EXPECT_TRUE(keys(call(ref, "get_buckets", Bytes(16, 0))).empty());
}

TEST_F(RemoteStorageTest, TheVersionMapArrivesWithByteKeys) {
  Value version = call(ref, "get_version");
  ASSERT_TRUE(version.is_dict());
  for (const auto& [k, v] : version.entries()) EXPECT_TRUE(k.is_bytes()) << describe(k);
  ASSERT_NE(version.find(Value("application-version"_b)), nullptr);
  const Value* protocol = version.find(Value(Bytes(STORAGE_PROTOCOL_V1)));
  ASSERT_NE(protocol, nullptr);
  ASSERT_TRUE(protocol->is_dict());
  // No disk statistics: 2^64, which needs a big integer on the wire.
  for (const char* key : {"available-space", "maximum-immutable-share-size"}) {
    const Value* space = protocol->find(Value(Bytes(key)));
    ASSERT_NE(space, nullptr) << key;
    // 2^64 is one more than an unsigned 64-bit integer can hold, so a plain integer kind here
    // would mean the value had been cut.
    ASSERT_EQ(space->kind(), Value::Kind::BigInt) << key;
    // A one followed by eight zero bytes, most significant first: 256 to the eighth power, which
    // is 2^64.
    EXPECT_EQ(Bytes(space->data().tag_content().as_bytes()), "\x01\0\0\0\0\0\0\0\0"_b) << key;
  }
  const Value* overrun = protocol->find(Value("tolerates-immutable-read-overrun"_b));
  ASSERT_NE(overrun, nullptr);
  EXPECT_TRUE(overrun->as_bool());
}

TEST_F(RemoteStorageTest, SlotTestAndSetAndReads) {
  auto writev = [&](Value tw, Value readv, const Bytes& enabler = kEnabler) {
    return call(ref, "slot_testv_and_readv_and_writev", kIndex, secrets(enabler), tw, readv);
  };
  // A new slot: nothing to read before the writes.
  Value r = writev(tw_vectors({{0, no_tests(), write_at(0, "hello world"_b), nullptr},
                               {1, no_tests(), write_at(0, "HELLO WORLD"_b), nullptr}}),
                   read_vector(0, 5));
  EXPECT_TRUE(r[0].as_bool());
  EXPECT_TRUE(keys(r[1]).empty());

  // Reads show the slot as it was before this call's writes.
  r = writev(tw_vectors({{0, eq_test(0, "hello"_b), write_at(6, "there"_b), nullptr}}),
             read_vector(6, 5));
  EXPECT_TRUE(r[0].as_bool());
  // Share 1 appears although this call wrote only to share 0: the read vector is applied to the
  // whole slot.
  ASSERT_EQ(keys(r[1]), (std::vector<int64_t>{0, 1}));
  // The write of "there" at 6 took place in this same call, so seeing "world" proves that the read
  // came first.
  EXPECT_EQ(byte_list(*r[1].find(Value(0))), std::vector<Bytes>{"world"_b});
  EXPECT_EQ(byte_list(*r[1].find(Value(1))), std::vector<Bytes>{"WORLD"_b});

  // A failing test writes nothing.
  r = writev(tw_vectors({{0, eq_test(0, "jello"_b), write_at(0, "XXXXX"_b), nullptr}}),
             read_vector(0, 11));
  EXPECT_FALSE(r[0].as_bool());
  // The share holds the result of the previous call and no trace of "XXXXX". The read data arrives
  // even though the test failed.
  EXPECT_EQ(byte_list(*r[1].find(Value(0))), std::vector<Bytes>{"hello there"_b});

  // An empty share list asks for all shares of the slot.
  Value reads = call(ref, "slot_readv", kIndex, ints({}), read_vector(0, 11));
  ASSERT_EQ(keys(reads), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(byte_list(*reads.find(Value(0))), std::vector<Bytes>{"hello there"_b});
  reads = call(ref, "slot_readv", kIndex, ints({1}),
               Value::list({Value::tuple({0, 5}), Value::tuple({6, 5})}));
  ASSERT_EQ(keys(reads), (std::vector<int64_t>{1}));
  // Two read entries give two blocks in the order asked: bytes 0 to 4, then 6 to 10, with the
  // space at 5 left out.
  EXPECT_EQ(byte_list(*reads.find(Value(1))), (std::vector<Bytes>{"HELLO"_b, "WORLD"_b}));

  // A new length of 0 deletes the share.
  r = writev(tw_vectors({{1, no_tests(), Value::list({}), int64_t{0}}}), Value::list({}));
  EXPECT_TRUE(r[0].as_bool());
  EXPECT_EQ(keys(call(ref, "slot_readv", kIndex, ints({}), read_vector(0, 1))),
            (std::vector<int64_t>{0}));
  EXPECT_TRUE(keys(call(ref, "slot_readv", Bytes(16, 0), ints({}), read_vector(0, 1))).empty());

  // A wrong write enabler arrives with its type name, and nothing changes.
  RemoteException e =
      failure(ref, "slot_testv_and_readv_and_writev",
              {kIndex, secrets(Bytes(32, 'x')),
               tw_vectors({{0, no_tests(), write_at(0, "XXXXX"_b), nullptr}}), Value::list({})});
  EXPECT_EQ(e.remote_type(), "orvanta.interfaces.BadWriteEnablerError");
  // Tells a failure raised by the server from a schema refusal, for which is_violation() is true.
  EXPECT_FALSE(e.is_violation());
  reads = call(ref, "slot_readv", kIndex, ints({0}), read_vector(0, 11));
  EXPECT_EQ(byte_list(*reads.find(Value(0))), std::vector<Bytes>{"hello there"_b});
}

TEST_F(RemoteStorageTest, WriterFailuresArriveWithTheirTypeNames) {
  auto writers = allocate(ref, int_set({0}), 10, std::make_shared<Referenceable>());
  RemoteReferencePtr w = writers.at(0);
  call(w, "write", int64_t{0}, "abcde"_b);
  // Bytes 2 and 3 already hold "cd", so writing "XY" over them conflicts with what was sent
  // before.
  RemoteException e = failure(w, "write", {int64_t{2}, "XY"_b});
  EXPECT_EQ(e.remote_type(), "orvanta.interfaces.ConflictingWriteError");
  // The writer is still usable.
  call(w, "write", int64_t{5}, "fghij"_b);
  call(w, "close");
  EXPECT_EQ(ss->get_shares(kSI).size(), 1u);
  // The remote object still answers after the close because w keeps a reference to it; the second
  // close is what fails.
  EXPECT_EQ(failure(w, "close", {}).remote_type(), "AssertionError");
}

TEST_F(RemoteStorageTest, ALostConnectionAbortsUnfinishedUploads) {
  auto writers = allocate(ref, int_set({0, 1}), 10, std::make_shared<Referenceable>());
  ASSERT_EQ(writers.size(), 2u);
  // Share 0 now has all its bytes but is not closed. It must still be dropped, since the close is
  // what finishes an upload.
  call(writers.at(0), "write", int64_t{0}, "0123456789"_b);
  EXPECT_EQ(face->canary_registration_count(), 2u);
  EXPECT_FALSE(regular_files(incoming_dir()).empty());

  writers.clear();
  ref.reset();
  run(io, clients.at(0)->stop());
  // The server learns of the loss through its own end of the socket, so the loop has to turn
  // before the writers are gone.
  ASSERT_TRUE(spin_until(io, [&] { return ss->open_writer_count() == 0; }));
  // Covers finished shares and incoming files alike: neither the full upload nor the untouched one
  // may remain.
  EXPECT_THAT(regular_files(shares_dir()), ::testing::IsEmpty());
  EXPECT_EQ(face->canary_registration_count(), 0u);
}

TEST_F(RemoteStorageTest, ACanaryOfTheServersOwnStillWatchesTheConnection) {
  // The canary is the server's own face, sent back: it has no connection of
  // its own, yet the upload must abort with the caller's.
  Value result =
      call(ref, "allocate_buckets", kIndex, kRenew, kCancel, int_set({0}), int64_t{10}, ref);
  RemoteReferencePtr writer = result[1].find(Value(0))->as_remote();
  call(writer, "write", int64_t{0}, "01234"_b);
  EXPECT_EQ(face->canary_registration_count(), 1u);

  // The writer, the result that also holds it, and ref are all released, so no client reference is
  // left when the tub stops.
  writer.reset();
  result = Value();
  ref.reset();
  run(io, clients.at(0)->stop());
  ASSERT_TRUE(spin_until(io, [&] { return ss->open_writer_count() == 0; }));
  EXPECT_THAT(regular_files(shares_dir()), ::testing::IsEmpty());
  EXPECT_EQ(face->canary_registration_count(), 0u);
}

TEST_F(RemoteStorageTest, FailuresCarryNoPathsOrHeaderBytes) {
  const StorageIndex slot(Bytes(16, 0x77));
  // Set up directly on the server, because the damage has to be made to files that already exist.
  ss->slot_testv_and_readv_and_writev(
      slot, {WriteEnablerSecret(kEnabler), LeaseRenewSecret(kRenew), LeaseCancelSecret(kCancel)},
      {{testing::sh(0), {{}, {{0, "zero"_b}}, {}}}, {testing::sh(1), {{}, {{0, "one!"_b}}, {}}}},
      {});
  // Share 0 keeps its marker but claims more data than it holds: the
  // container's own error would quote the header, write enabler included.
  const std::string damaged = ss->get_shares(slot)[0].second;
  Bytes file(platform::testing::read_file(damaged));
  // Swaps the eight bytes at 84 to 91 and keeps the rest, so the file's length is unchanged while
  // the stored number becomes 1,000,000 against 4 bytes of real data.
  Bytes patched = file.substr(0, 84) + u64_bytes(1'000'000) + file.substr(92);
  platform::testing::write_file(damaged, std::string(patched.as_chars()));

  // Reads need no secret: they serve the healthy share.
  Value reads = call(ref, "slot_readv", slot.bytes(), ints({}), read_vector(0, 4));
  // The damaged share is left out of the answer; it doesn't make the whole read fail.
  EXPECT_EQ(keys(reads), (std::vector<int64_t>{1}));

  // Looks for three things in the text sent to the client: the raw write enabler, the temporary
  // directory and the shares path.
  auto expect_clean = [&](const RemoteException& e) {
    EXPECT_EQ(e.remote_text().find(kEnabler.raw()), std::string::npos) << e.remote_text();
    EXPECT_EQ(e.remote_text().find(dir.path().string()), std::string::npos) << e.remote_text();
    EXPECT_EQ(e.remote_text().find("shares/"), std::string::npos) << e.remote_text();
  };
  RemoteException named =
      failure(ref, "slot_testv_and_readv_and_writev",
              {slot.bytes(), secrets(), tw_vectors({{0, no_tests(), write_at(0, "ZERO"_b), {}}}),
               read_vector(0, 4)});
  EXPECT_EQ(named.remote_type(), "orvanta.interfaces.UnknownMutableContainerVersionError");
  // The message still says which share is broken, by its number after the slot, so it remains
  // useful without a file path.
  EXPECT_THAT(named.remote_text(), HasSubstr("/0 is damaged"));
  expect_clean(named);
  // A mutable slot read as immutable shares: the wrong kind, named by share.
  RemoteException kind = failure(ref, "get_buckets", {slot.bytes()});
  EXPECT_EQ(kind.remote_type(), "orvanta.interfaces.UnknownImmutableContainerVersionError");
  expect_clean(kind);
}

TEST_F(RemoteStorageTest, ClosedUploadsSurviveALostConnection) {
  auto writers = allocate(ref, int_set({0, 1}), 10, std::make_shared<Referenceable>());
  ASSERT_EQ(writers.size(), 2u);
  for (auto& [shnum, w] : writers) {
    call(w, "write", int64_t{0}, "0123456789"_b);
    // Closing is what separates this test from the lost upload: the share is final and its
    // disconnect registration is cancelled.
    call(w, "close");
  }
  // Closing forgot the canary registrations.
  EXPECT_EQ(face->canary_registration_count(), 0u);

  writers.clear();
  ref.reset();
  run(io, clients.at(0)->stop());
  // A plain wait, because the test expects nothing to happen and so has no condition to wait for.
  spin_for(io, 0.1);
  auto shares = ss->get_shares(kSI);
  ASSERT_EQ(shares.size(), 2u);
  // A counter that was never raised is absent, so the default of 0 stands for "no abort".
  EXPECT_EQ(stats->counters().value("storage_server.abort", 0), 0);
  // The first client has been stopped, so the read needs a new connection.
  RemoteReferencePtr again = connect();
  Value readers = call(again, "get_buckets", kIndex);
  EXPECT_EQ(
      Bytes(call(readers.find(Value(0))->as_remote(), "read", int64_t{0}, int64_t{10}).as_bytes()),
      "0123456789"_b);
}

TEST_F(RemoteStorageTest, OneCanaryWatchesManyUploadsOnlyUntilEachEnds) {
  // Two allocations with the same canary; the first upload aborts, the
  // second stays open until the connection goes.
  auto canary = std::make_shared<Referenceable>();
  auto first = allocate(ref, int_set({0}), 10, canary);
  Value r = call(ref, "allocate_buckets", Bytes(16, 0x5a), kRenew, kCancel, int_set({3}),
                 int64_t{10}, canary);
  call(first.at(0), "abort");
  // Both uploads share one canary and one connection, yet the abort removed only its own
  // registration.
  EXPECT_EQ(face->canary_registration_count(), 1u);
  EXPECT_EQ(ss->open_writer_count(), 1u);

  first.clear();
  // r holds the reference to the writer of share 3, which must go before the tub is stopped.
  r = Value();
  ref.reset();
  run(io, clients.at(0)->stop());
  ASSERT_TRUE(spin_until(io, [&] { return ss->open_writer_count() == 0; }));
  EXPECT_EQ(face->canary_registration_count(), 0u);
  EXPECT_THAT(regular_files(incoming_dir()), ::testing::IsEmpty());
}

TEST_F(RemoteStorageTest, CallsOutsideTheSchemaNeverReachTheServer) {
  Value::Items too_many;
  // i % 256 turns the last number, 256, into 0. All the numbers are therefore in range and only
  // the count of 257 breaks the limit of 256.
  for (int i = 0; i < 257; ++i) too_many.emplace_back(i % 256);
  auto canary = std::make_shared<Referenceable>();
  // Both helpers fill in valid values for whatever a case does not vary, so each call breaks a
  // single rule.
  auto allocate_args = [&](Value si, Value sharenums, Value size) {
    return std::vector<Value>{si, kRenew, kCancel, sharenums, size, canary};
  };
  auto tw = [&](int shnum, int64_t offset) {
    return std::vector<Value>{kIndex, secrets(),
                              tw_vectors({{shnum, no_tests(), write_at(offset, "x"_b), nullptr}}),
                              Value::list({})};
  };
  struct Case {
    const char* name;
    const char* method;
    std::vector<Value> args;
  };
  // Names repeat between methods, as the same limit is checked wherever an argument of that kind
  // appears. The trace below adds the method to tell them apart.
  std::vector<Case> cases = {
      {"257 share numbers", "allocate_buckets",
       allocate_args(kIndex, Value::set(too_many), int64_t{10})},
      {"share number 256", "allocate_buckets", allocate_args(kIndex, int_set({256}), int64_t{10})},
      {"negative share number", "allocate_buckets",
       allocate_args(kIndex, int_set({-1}), int64_t{10})},
      {"15-byte index", "allocate_buckets", allocate_args(Bytes(15, 1), int_set({0}), int64_t{10})},
      {"17-byte index", "allocate_buckets", allocate_args(Bytes(17, 1), int_set({0}), int64_t{10})},
      {"negative size", "allocate_buckets", allocate_args(kIndex, int_set({0}), int64_t{-1})},
      {"short secret", "add_lease", {kIndex, Bytes(31, 'r'), kCancel}},
      {"17-byte index", "get_buckets", {Bytes(17, 1)}},
      {"negative offset", "slot_testv_and_readv_and_writev", tw(0, -1)},
      {"share number 256", "slot_testv_and_readv_and_writev", tw(256, 0)},
      {"negative read size", "slot_readv", {kIndex, ints({}), read_vector(0, -1)}},
      {"share number 256", "slot_readv", {kIndex, ints({256}), read_vector(0, 1)}},
      {"share number 256", "advise_corrupt_share", {"immutable"_b, kIndex, 256, "bad"_b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.method, c.name));
    // All cases go over the same connection, so this also shows that a refused call leaves it
    // usable for the next.
    RemoteException e = failure(ref, c.method, c.args);
    EXPECT_TRUE(e.is_violation()) << e.what();
  }
  // The message must name the actual size, which also proves that the repeated 0 was still counted
  // when the set was checked.
  EXPECT_THAT(failure(ref, "allocate_buckets", cases[0].args).remote_text(), HasSubstr("257"));
  // Nothing was counted, allocated or written.
  EXPECT_EQ(stats->counters().size(), 0u) << stats->counters().dump();
  // An allocation that slipped through would leave an open writer and a disconnect registration
  // behind.
  EXPECT_EQ(ss->open_writer_count(), 0u);
  EXPECT_EQ(face->canary_registration_count(), 0u);
  EXPECT_THAT(regular_files(shares_dir()), ::testing::IsEmpty());
}

TEST_F(RemoteStorageTest, BucketWritesOutsideTheSchemaAreRefused) {
  auto writers = allocate(ref, int_set({0}), 10, std::make_shared<Referenceable>());
  RemoteReferencePtr w = writers.at(0);
  EXPECT_TRUE(failure(w, "write", {int64_t{-1}, "x"_b}).is_violation());
  // Without the _b suffix the literal becomes a text value, which the byte string constraint for
  // data refuses.
  EXPECT_TRUE(failure(w, "write", {int64_t{0}, "text, not bytes"}).is_violation());
  // The counter stays at 0, so the refusal came before the bucket writer was called.
  EXPECT_EQ(stats->counters().value("storage_server.write", 0), 0);
}

TEST_F(RemoteStorageTest, AddLeaseOnAnUnknownIndexAnswersNormally) {
  EXPECT_TRUE(call(ref, "add_lease", Bytes(16, 0x33), kRenew, kCancel).is_none());
  // Adding a lease does not create anything for an index that has no shares.
  EXPECT_THAT(regular_files(shares_dir()), ::testing::IsEmpty());
}

TEST_F(RemoteStorageTest, LeasesCarryTheOwnerNumberOfTheirOperation) {
  auto writers = allocate(ref, int_set({0}), 3, std::make_shared<Referenceable>());
  call(writers.at(0), "write", int64_t{0}, "abc"_b);
  call(writers.at(0), "close");
  // Uses different secrets from the allocation, so that a second lease is added beside the first.
  call(ref, "add_lease", kIndex, Bytes(32, 'R'), Bytes(32, 'C'));
  auto shares = ss->get_shares(kSI);
  ASSERT_EQ(shares.size(), 1u);
  std::vector<uint32_t> owners;
  for (const LeaseInfo& l : ShareFile(shares[0].second).get_leases())
    owners.push_back(l.owner_num());
  // 0 comes from the allocation and 1 from add_lease, in the order the leases were made.
  EXPECT_EQ(owners, (std::vector<uint32_t>{0, 1}));
}

TEST_F(RemoteStorageTest, CorruptionAdvisoriesReachTheServer) {
  auto writers = allocate(ref, int_set({4}), 3, std::make_shared<Referenceable>());
  call(writers.at(4), "write", int64_t{0}, "abc"_b);
  call(writers.at(4), "close");
  RemoteReferencePtr reader = call(ref, "get_buckets", kIndex).find(Value(4))->as_remote();
  // The reader already knows its share, so only the reason is sent. The server's own method needs
  // the type, index and number too.
  call(reader, "advise_corrupt_share", "reader says so"_b);
  clock.advance(1.5);  // advisories are named by time
  call(ref, "advise_corrupt_share", "immutable"_b, kIndex, 4, "server says so"_b);
  std::vector<std::string> reports;
  for (const std::string& f : regular_files(ss->corruption_advisory_dir()))
    reports.push_back(platform::testing::read_file(f));
  ASSERT_EQ(reports.size(), 2u);
  // Directory order is not fixed, so the reports are sorted before they are checked by position.
  std::sort(reports.begin(), reports.end());
  EXPECT_THAT(reports[0], HasSubstr("share_number: 4\n\nreader says so\n"));
  EXPECT_THAT(reports[0], HasSubstr("type: immutable\n"));
  EXPECT_THAT(reports[1], HasSubstr("share_number: 4\n\nserver says so\n"));
}

// An outside client written against the raw wire: upload, read, slot
// test-and-set, refusals, then an abrupt close with one upload unwritten.
TEST_F(RemoteStorageTest, AnOutsideWireClientStoresAndReads) {
  auto client_pem = dir / "client.pem";
  platform::testing::write_file(client_pem, platform::rpc::Identity::generate().pem());
  // The script gets what it needs to connect and call as arguments: the port, the server's tub id,
  // the swissnum from the furl and its own key file. Its error output is joined to the normal
  // output, so a failure shows in the test log.
  std::string command = fmt::format(
      "/usr/bin/python3 {} {} {} {} {} 2>&1",
      (platform::testing::source_dir() / "src/orvanta/storage/testdata/storage_wire_client.py")
          .string(),
      port, server_tub->tub_id(), platform::rpc::swissnum_of(furl), client_pem.string());
  std::string output;
  // Stays at -1 if popen fails, and the exit check below then fails as well.
  int status = -1;
  // Only this flag is read while the thread runs. output and status are read after the join, so
  // they need no lock.
  std::atomic<bool> finished = false;
  // The script runs beside the loop, which this thread keeps turning.
  std::thread script([&] {
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
      status = ::pclose(p);
    }
    finished = true;
  });
  bool done = spin_until(
      io, [&] { return finished.load(); }, 60);
  // Must come before the assertion: ASSERT_TRUE returns on failure, and destroying a thread that
  // has not been joined ends the whole process.
  script.join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_THAT(output, HasSubstr("all ok")) << output;

  // The script may have exited before the server notices the broken connection, so the upload it
  // left open is waited for.
  ASSERT_TRUE(spin_until(io, [&] { return ss->open_writer_count() == 0; }));
  EXPECT_EQ(ss->get_shares(StorageIndex(Bytes(16, 0x11))).size(), 2u);
  EXPECT_TRUE(ss->get_shares(StorageIndex(Bytes(16, 0x22))).empty());
  EXPECT_THAT(regular_files(incoming_dir()), ::testing::IsEmpty());
}

TEST(FoolscapStorageServerLifetime, TheServerOutlivesItsFace) {
  asio::io_context io{1};
  platform::clock::ManualClock clock{io.get_executor(), 1000.0};
  platform::testing::TempDir dir;
  auto ss = StorageServer::create((dir / "storage").string(), Nodeid(Bytes(20, 0x11)), clock);
  // The face dies at once, but the close handler it registered is still with the server.
  FoolscapStorageServer::create(ss).reset();
  // The face's close listener must not run on a dead face.
  auto [have, writers] = ss->allocate_buckets(
      kSI, LeaseRenewSecret(kRenew), LeaseCancelSecret(kCancel), testing::share_set({0, 1}), 4);
  writers.at(testing::sh(0))->write(0, "abcd"_b);
  // The close and the abort both report to that handler, whose weak_ptr no longer locks, so each
  // must finish without touching the face.
  writers.at(testing::sh(0))->close();
  writers.at(testing::sh(1))->abort();
  EXPECT_EQ(ss->get_shares(kSI).size(), 1u);
}

}  // namespace remote_storage_test
}  // namespace orvanta::storage
