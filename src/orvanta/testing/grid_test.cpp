// The test grid: its faults arrive as each transport's adapter delivers
// them (and are classified so), held calls wait for their release, slots are
// served to every client's view, calls and bytes are counted, bucket calls
// are logged and strict, and shares of either container can be damaged.
#include "orvanta/testing/grid.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "orvanta/storage/failure.h"
#include "orvanta/storage/mutable.h"
#include "platform/base/error.h"

namespace orvanta::testing {
namespace {

const StorageIndex kIndex(Bytes(16, 's'));
const LeaseRenewSecret kRenew(Bytes(32, 'r'));
const LeaseCancelSecret kCancel(Bytes(32, 'c'));

// Stores share 0 of kIndex, `data`, on server i through client 0's view.
void store(TestGrid& grid, int i, const Bytes& data) {
  // The upload goes through client 0's storage client, so it is counted there: one
  // allocate_buckets, one write, one close and data.size() bytes written. Tests that check totals
  // have to include these.
  auto ss = grid.server(i).get_storage_server();
  auto r = grid.loop.spawn(
      ss->allocate_buckets(kIndex, kRenew, kCancel, {ShareNum(0)}, data.size(), nullptr));
  // A failed ASSERT here returns from the helper only; the calling test carries on.
  ASSERT_TRUE(r->ok()) << r->text();
  auto w = r->value->writers.at(ShareNum(0));
  ASSERT_TRUE(grid.loop.spawn(w->write(0, data))->ok());
  ASSERT_TRUE(grid.loop.spawn(w->close())->ok());
}

// The failure's type name, and what classify makes of it.
std::pair<std::string, storage::Failure> failure_of(std::exception_ptr e) {
  // The pointer must not be null, since rethrowing a null exception_ptr is undefined; callers
  // assert the error first. Only platform::Error is caught, so an exception of another type leaves
  // the helper.
  try {
    std::rethrow_exception(e);
  } catch (const platform::Error& x) {
    return {x.type_name(), storage::classify(e)};
  }
}

TEST(TestGrid, FaultsArriveAsEachTransportDeliversThem) {
  using storage::Failure;
  struct Case {
    Transport transport;
    Fault fault;
    std::string server_call, bucket_call;  // the type names of the two failures
    // One kind serves both calls, because classify must give the same answer even where the types
    // differ: an HTTP remote failure is a ClientException from the server call and a
    // RemoteException from the bucket call.
    Failure kind;
  };
  const std::string client_exception = "orvanta.storage.http_client.ClientException";
  const std::string remote = "platform.rpc.errors.RemoteException";
  const std::vector<Case> cases = {
      {Transport::remote_object, Fault::remote_failure, remote, remote, Failure::remote_failure},
      {Transport::remote_object, Fault::lost_connection, "platform.rpc.errors.DeadReferenceError",
       "platform.rpc.errors.DeadReferenceError", Failure::lost_connection},
      {Transport::http, Fault::remote_failure, client_exception, remote, Failure::remote_failure},
      {Transport::http, Fault::lost_connection, "platform.web.ConnectionLost",
       "platform.web.ConnectionLost", Failure::lost_connection},
      {Transport::http, Fault::timed_out, "platform.web.CancelledError",
       "platform.web.CancelledError", Failure::lost_connection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.server_call, static_cast<int>(c.fault)));
    // A new grid for each case, so no rule, share or count carries over from the case before.
    TestGrid grid({.servers = 1, .transport = c.transport});
    store(grid, 0, Bytes(100, 'd'));
    GridServer& s = grid.server(0);
    // The reader is fetched before any rule is set; once get_buckets fails there would be no
    // reader left to try "read" on.
    auto readers = grid.loop.spawn(s.get_storage_server()->get_buckets(kIndex));
    ASSERT_TRUE(readers->ok());

    // The 5 is the rule's `seconds`, which the timed_out case waits for; the clock step below has
    // to match it.
    s.faults.set("get_buckets", FaultRule{c.fault, 5});
    s.faults.set("read", FaultRule{c.fault, 5});
    auto listed = grid.loop.spawn(s.get_storage_server()->get_buckets(kIndex));
    auto read = grid.loop.spawn(readers->value->at(ShareNum(0))->read(0, 10));
    // Both calls are already under way, so one step of 5 seconds brings both time-outs due.
    grid.loop.advance(5);
    ASSERT_TRUE(listed->done && read->done);
    ASSERT_TRUE(listed->error && read->error);
    EXPECT_EQ(failure_of(listed->error), std::make_pair(c.server_call, c.kind));
    EXPECT_EQ(failure_of(read->error), std::make_pair(c.bucket_call, c.kind));
  }
}

TEST(TestGrid, RulesCountCallsAndChangeAnswers) {
  TestGrid grid({.servers = 1});
  const Bytes data = Bytes("0123456789");
  store(grid, 0, data);
  GridServer& s = grid.server(0);
  auto readers = grid.loop.spawn(s.get_storage_server()->get_buckets(kIndex));
  auto reader = readers->value->at(ShareNum(0));

  // The second read alone fails; the fourth returns two bytes more.
  s.faults.set("read", FaultRule{.fault = Fault::remote_failure, .after = 1, .times = 1});
  EXPECT_TRUE(grid.loop.spawn(reader->read(0, 4))->ok());
  EXPECT_FALSE(grid.loop.spawn(reader->read(0, 4))->ok());
  EXPECT_EQ(*grid.loop.spawn(reader->read(2, 4))->value, Bytes("2345"));
  s.faults.set("read", FaultRule{.fault = Fault::returns_more, .extra_bytes = 2});
  // Four bytes asked plus two extra, taken from the share itself: offsets 2 to 7 of "0123456789".
  EXPECT_EQ(*grid.loop.spawn(reader->read(2, 4))->value, Bytes("234567"));

  // A slow call answers after its time; one that never answers stays pending.
  s.faults.set("read", FaultRule{.fault = Fault::slow, .seconds = 30});
  auto slow = grid.loop.spawn(reader->read(0, 1));
  // Stopping at 29 and then adding 1 pins the delay to the full 30 seconds, not merely to some
  // wait.
  grid.loop.advance(29);
  EXPECT_FALSE(slow->done);
  grid.loop.advance(1);
  EXPECT_TRUE(slow->ok());
  s.faults.set("read", Fault::never_answers);
  auto never = grid.loop.spawn(reader->read(0, 1));
  grid.loop.advance(3600);
  EXPECT_FALSE(never->done);

  // A full server allocates nothing and keeps no upload.
  s.faults.set("allocate_buckets", Fault::full);
  // The index is a new one, so the empty writer map cannot be put down to a share stored already.
  auto full = grid.loop.spawn(s.get_storage_server()->allocate_buckets(
      StorageIndex(Bytes(16, 't')), kRenew, kCancel, {ShareNum(1)}, 10, nullptr));
  ASSERT_TRUE(full->ok());
  EXPECT_TRUE(full->value->writers.empty());
  // store() closed its own writer, so an open one here could only come from the refused
  // allocation.
  EXPECT_EQ(s.storage().open_writer_count(), 0u);

  // Every read counts, whatever became of it: three under the first rule, then the longer, the
  // slow and the unanswered one.
  EXPECT_EQ(s.counters.calls["read"], 6);
  EXPECT_EQ(s.counters.calls["allocate_buckets"], 2);
  EXPECT_EQ(s.counters.bytes_written, 10u);
  // Only answered reads add bytes: the first, the third, the longer and the slow one. The failed
  // and the pending read add none.
  EXPECT_EQ(s.counters.bytes_read, 4u + 4u + 6u + 1u);
}

TEST(TestGrid, HeldCallsWaitUntilReleasedInTheirOrder) {
  TestGrid grid({.servers = 1});
  GridServer& s = grid.server(0);
  auto r = grid.loop.spawn(
      s.get_storage_server()->allocate_buckets(kIndex, kRenew, kCancel, {ShareNum(0)}, 6, nullptr));
  auto w = r->value->writers.at(ShareNum(0));

  s.faults.hold("write");
  auto first = grid.loop.spawn(w->write(0, Bytes("abc")));
  auto second = grid.loop.spawn(w->write(3, Bytes("def")));
  // Both calls have reached the hold by the time spawn returns, without a separate run of the
  // loop.
  EXPECT_EQ(s.faults.held("write"), 2u);
  EXPECT_FALSE(first->done || second->done);
  s.faults.release("write", 1);
  // Releasing only makes the call ready; the loop has to run before it can finish.
  grid.loop.run();
  EXPECT_TRUE(first->ok());
  EXPECT_FALSE(second->done);
  s.faults.release("write");
  grid.loop.run();
  EXPECT_TRUE(second->ok());
  // Released, the name is no longer held.
  EXPECT_TRUE(grid.loop.spawn(w->close())->ok());
  EXPECT_EQ(grid.share_files(0, kIndex).size(), 1u);
}

TEST(TestGrid, SlotsAreWrittenByOneClientAndReadByAnother) {
  TestGrid grid({.servers = 2});
  // The returned number selects this view when passed as the second argument of server().
  const int other = grid.add_client();
  const SlotSecrets secrets{WriteEnablerSecret(Bytes(32, 'w')), kRenew, kCancel};
  ClientTestAndWriteVectorsForShares write{
      {ShareNum(2), {{}, {{0, Bytes("slot data")}}, std::nullopt}}};
  auto written =
      grid.loop.spawn(grid.server(1).get_storage_server()->slot_testv_and_readv_and_writev(
          kIndex, secrets, write, {}));
  ASSERT_TRUE(written->ok()) << written->text();
  EXPECT_TRUE(written->value->applied);

  // The test fails against what is there, and nothing is written.
  ClientTestAndWriteVectorsForShares stale{
      {ShareNum(2), {{{0, 4, Bytes("SLOT")}}, {{0, Bytes("X")}}, std::nullopt}}};
  auto refused =
      grid.loop.spawn(grid.server(1, other).get_storage_server()->slot_testv_and_readv_and_writev(
          kIndex, secrets, stale, {{0, 4}}));
  ASSERT_TRUE(refused->ok()) << refused->text();
  // The test expects "SLOT" at offset 0 but finds "slot", so the write of "X" is dropped. The call
  // itself still succeeds; the refusal shows only in `applied`.
  EXPECT_FALSE(refused->value->applied);
  // The read vector is answered even though the write was refused, and the first byte is still
  // "s", not "X".
  EXPECT_EQ(refused->value->read_data.at(ShareNum(2)), ReadData{Bytes("slot")});

  // The share set is empty, yet share 2 is in the answer: no share has to be named to be read.
  // Offset 5 skips "slot ".
  auto read =
      grid.loop.spawn(grid.server(1, other).get_storage_server()->slot_readv(kIndex, {}, {{5, 4}}));
  ASSERT_TRUE(read->ok()) << read->text();
  EXPECT_EQ(read->value->at(ShareNum(2)), ReadData{Bytes("data")});
  // A server without the slot answers with an empty map, not with an error.
  EXPECT_TRUE(
      grid.loop.spawn(grid.server(0).get_storage_server()->slot_readv(kIndex, {}, {{0, 4}}))
          ->value->empty());

  // Each view counts its own calls.
  EXPECT_EQ(grid.server(1).counters.calls["slot_testv_and_readv_and_writev"], 1);
  EXPECT_EQ(grid.server(1, other).counters.calls["slot_testv_and_readv_and_writev"], 1);
  // "slot data" is 9 bytes. The other view read 8: 4 along with its refused write and 4 by
  // slot_readv.
  EXPECT_EQ(grid.server(1).counters.bytes_written, 9u);
  EXPECT_EQ(grid.server(1, other).counters.bytes_read, 8u);
}

TEST(TestGrid, BucketCallsAreLoggedPerShareAndStrict) {
  TestGrid grid({.servers = 1});
  GridServer& s = grid.server(0);
  auto client = s.get_storage_server();
  auto r = grid.loop.spawn(
      client->allocate_buckets(kIndex, kRenew, kCancel, {ShareNum(0), ShareNum(1)}, 8, nullptr));
  ASSERT_TRUE(r->ok()) << r->text();
  ASSERT_EQ(s.counters.allocations.size(), 1u);
  // This refers into the vector, so another allocate_buckets call on this record could leave it
  // dangling; it is read before any follows.
  const Allocation& a = s.counters.allocations[0];
  EXPECT_EQ(a.asked, (std::set<ShareNum>{ShareNum(0), ShareNum(1)}));
  EXPECT_EQ(a.given, a.asked);
  EXPECT_EQ(a.renew_secret, kRenew.bytes());

  auto w = r->value->writers.at(ShareNum(0));
  auto empty = grid.loop.spawn(w->write(0, Bytes()));
  EXPECT_THAT(empty->text(), ::testing::HasSubstr("an empty write"));
  ASSERT_TRUE(grid.loop.spawn(w->write(0, Bytes("0123")))->ok());
  ASSERT_TRUE(grid.loop.spawn(w->write(4, Bytes("4567")))->ok());
  ASSERT_TRUE(grid.loop.spawn(w->close())->ok());
  ASSERT_TRUE(grid.loop.spawn(r->value->writers.at(ShareNum(1))->abort())->ok());
  // The refused empty write is logged too, as length 0. A close has no range, so its offset and
  // length stay 0.
  EXPECT_EQ(
      s.counters.share(kIndex, ShareNum(0)).writes,
      (std::vector<BucketCall>{{"write", 0, 0}, {"write", 0, 4}, {"write", 4, 4}, {"close"}}));
  EXPECT_EQ(s.counters.share(kIndex, ShareNum(1)).writes, std::vector<BucketCall>{{"abort"}});

  auto reader = grid.loop.spawn(client->get_buckets(kIndex))->value->at(ShareNum(0));
  EXPECT_FALSE(grid.loop.spawn(reader->read(2, 0))->ok());
  // A read past the end comes back short, unless the server refuses it.
  EXPECT_EQ(*grid.loop.spawn(reader->read(6, 10))->value, Bytes("67"));
  // The reader fetched earlier is affected as well, because the rule is looked up when a call is
  // made, not when the bucket is handed out.
  grid.refuse_read_overrun();
  EXPECT_FALSE(grid.loop.spawn(reader->read(6, 10))->ok());
  // 6 + 2 is exactly the share's 8 bytes, so this read does not run past the end and is still
  // served.
  EXPECT_EQ(*grid.loop.spawn(reader->read(6, 2))->value, Bytes("67"));
  ASSERT_TRUE(grid.loop.spawn(reader->advise_corrupt_share(Bytes("bad block")))->ok());
  const ShareLog& log = s.counters.share(kIndex, ShareNum(0));
  // The log keeps the length asked for, not the length answered, and includes the reads that
  // failed: {6, 10} stands twice, though the first gave 2 bytes and the second none.
  EXPECT_EQ(log.reads,
            (std::vector<std::pair<uint64_t, uint64_t>>{{2, 0}, {6, 10}, {6, 10}, {6, 2}}));
  EXPECT_EQ(log.advisories, std::vector<std::string>{"bad block"});

  // What the record's version map says about overruns follows the grid.
  auto overrun = [&] {
    using platform::cbor::Value;
    // Each lookup is dereferenced unchecked, so the lambda relies on the version map, its protocol
    // entry and the key all being present.
    return s.get_version()
        ->find(Value(Bytes(storage::STORAGE_PROTOCOL_V1)))
        ->find(Value("tolerates-immutable-read-overrun"_b))
        ->as_bool();
  };
  EXPECT_FALSE(overrun());
  // This drops only the override of what is reported; the rule on "read" stays in the fault table.
  s.tolerates_read_overrun.reset();
  EXPECT_TRUE(overrun());
}

TEST(TestGrid, ShareSurgeryOnEitherContainer) {
  // Declared before the grid, which keeps a reference to it, so that it is destroyed after the
  // grid.
  util::testing::Loop loop;
  TestGrid grid(loop, {.servers = 3});
  EXPECT_EQ(loop.clock.now(), 0.0);  // a test's loop keeps its time
  const StorageIndex chk(Bytes(16, 'i'));
  // Server 2 is not the first one, so holder_of has to look beyond servers that lack the share.
  grid.store_share(2, chk, ShareNum(4), Bytes("immutable share"));
  EXPECT_EQ(grid.holder_of(chk, ShareNum(4)), 2);
  EXPECT_EQ(grid.holder_of(chk, ShareNum(5)), std::nullopt);
  // Bit 0x20 separates the cases of an ASCII letter: "i" (0x69) becomes "I" (0x49).
  grid.flip_bit(chk, ShareNum(4), 0, 0x20);
  // Offset 10 is just behind "immutable ", counted from the share's data and not from the start of
  // its file.
  grid.overwrite(chk, ShareNum(4), 10, Bytes("SHARE"));
  EXPECT_EQ(grid.share_data(chk, ShareNum(4)), Bytes("Immutable SHARE"));
  grid.truncate_share(chk, ShareNum(4), 9);
  // Asks the storage server directly, past the client's faults and counters, to show that the
  // shortened file still opens as a share. The read of 100 bytes is cut to the 9 kept.
  auto kept = grid.storage(2).get_buckets(chk).at(ShareNum(4));
  EXPECT_EQ(kept->read(0, 100), Bytes("Immutable"));
  grid.delete_share(chk, ShareNum(4));
  EXPECT_THROW(grid.share_path(chk, ShareNum(4)), KeyError);

  const SlotSecrets secrets{WriteEnablerSecret(Bytes(32, 'w')), kRenew, kCancel};
  ClientTestAndWriteVectorsForShares write{
      {ShareNum(1), {{}, {{0, Bytes("mutable share")}}, std::nullopt}}};
  ASSERT_TRUE(loop.spawn(grid.server(0).get_storage_server()->slot_testv_and_readv_and_writev(
                             kIndex, secrets, write, {}))
                  ->ok());
  grid.flip_bit(kIndex, ShareNum(1), 0, 0x20);
  EXPECT_EQ(grid.share_data(kIndex, ShareNum(1)), Bytes("Mutable share"));
  // The server itself must also accept the damaged container, not only the surgery helpers.
  EXPECT_EQ(grid.storage(0).slot_readv(kIndex, {}, {{0, 7}}).at(ShareNum(1)),
            ReadData{Bytes("Mutable")});
  // Truncation is for immutable containers; a mutable one is refused with a ValueError.
  EXPECT_THROW(grid.truncate_share(kIndex, ShareNum(1), 3), ValueError);

  // A server added later is in every client's view, and in the permuted order.
  const int other = grid.add_client();
  // The second client is added first, so the new server has to reach views that exist already: 3 +
  // 1 servers in both.
  grid.add_server();
  EXPECT_EQ(grid.broker(0)->servers.size(), 4u);
  EXPECT_EQ(grid.broker(other)->servers.size(), 4u);
  std::vector<int> order = grid.permuted(kIndex);
  // The permuted order depends on the index and the server ids, so it is sorted away: only that
  // each server appears exactly once is checked.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace orvanta::testing
