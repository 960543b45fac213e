/*
 * Exercises a StorageServer through its public calls and then checks the result three ways: the
 * files under a temporary storage directory, the counters kept by a StatsProvider, and the event
 * log. The fixture owns the event loop, a hand-driven clock and the storage directory, and its
 * make() opens a server on that same directory, so calling it again acts as a restart on whatever
 * files are left. Uploads go through allocate_buckets, write and close, while slot writes go
 * through one test-and-set call. Time moves when a test advances the clock, and spawned coroutines
 * progress when it runs the loop. Fault-injecting and in-memory file systems stand in for the real
 * one where a test needs a failed operation or a power loss.
 */
#include "orvanta/storage/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "orvanta/stats.h"
#include "orvanta/storage/common.h"
#include "orvanta/storage/test_values.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/log.h"
#include "orvanta/version.h"
#include "platform/clock/clock.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::storage {
namespace server_test {

using namespace platform::literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using platform::cbor::Value;
using platform::clock::ManualClock;
using platform::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using namespace testing;
using SlotData = std::map<ShareNum, ReadData>;

// The servers made by the fixture share this id, so the lease and slot header checks can compare
// what was stored on disk with it.
const Nodeid kNodeId = nodeid(0x4e);

// Starts from default options on each call and applies the given changes, so a test spells out
// just the settings it depends on.
StorageServerOptions with(const std::function<void(StorageServerOptions&)>& set) {
  StorageServerOptions o;
  set(o);
  return o;
}

// A disk with a fixed amount of room, or a failing statistics call.
util::DiskStatsSource disk_with(uint64_t avail) {
  // The reserve is added back into the free figures so that `avail` comes out exactly as
  // requested. For example, disk_with(5000) under a reserve of 100 reports 5100 free for non-root
  // users and 5000 available. The figures stay constant however much is written, so a shrinking
  // allowance seen by a test comes from the server's own accounting.
  return [avail](const std::string&, uint64_t reserved) -> std::optional<util::DiskStats> {
    util::DiskStats d;
    d.total = 1'000'000;
    d.free_for_root = avail + reserved + 10;
    d.free_for_nonroot = avail + reserved;
    d.used = d.total - d.free_for_root;
    d.avail = avail;
    return d;
  };
}
util::DiskStatsSource failing_disk() {
  // Throws, where util::unknown_disk_stats() stands for a platform that has no figures. The server
  // treats the two differently: a failure means no room, while unknown means no limit.
  return [](const std::string& dir, uint64_t) -> std::optional<util::DiskStats> {
    throw OSError(EIO, dir);
  };
}

// Captures the event log's messages while alive.
struct LogCapture {
  // Declared before `id` because members are initialised in declaration order: the vector must
  // exist before the subscription made for `id` can push into it.
  std::vector<log::Event> events;
  // The subscription captures `this`, so a LogCapture has to stay where it was built; a copied or
  // moved one would leave the observer pointing at the old object.
  log::EventLog::ObserverId id;
  LogCapture()
      : id(log::EventLog::global().subscribe(
            [this](const log::Event& e) { events.push_back(e); })) {}
  // The event log is global and outlives the test, so without this it would go on calling into a
  // destroyed object.
  ~LogCapture() { log::EventLog::global().unsubscribe(id); }
  // Matches a substring of an event's text, so tests need not know the whole message.
  bool has(std::string_view text) const {
    for (const auto& e : events)
      if (e.text().find(text) != std::string::npos) return true;
    return false;
  }
};

// Member order matters here. The clock is built on the loop's executor, the storage path on the
// temporary directory and the statistics on the clock, and destruction runs the other way round.
class StorageServerTest : public ::testing::Test {
 protected:
  asio::io_context io;
  // The start value is 2023-11-14 22:13:20 UTC, which the advisory test relies on for its expected
  // file name.
  ManualClock clock{io.get_executor(), 1'700'000'000.0};
  TempDir tmp;
  std::string storedir = (tmp / "storage").string();
  std::shared_ptr<StatsProvider> stats = std::make_shared<StatsProvider>(clock, [] { return 0.0; });

  // Servers made without a provider of their own share the fixture's, so counters carry over from
  // one server to the next within a test. Compare against an earlier reading where a test makes
  // several servers.
  std::shared_ptr<StorageServer> make(StorageServerOptions o = {}) {
    if (!o.stats_provider) o.stats_provider = stats;
    return StorageServer::create(storedir, kNodeId, clock, std::move(o));
  }
  // A counter that was not yet incremented is absent from the map and reads as zero here, so a
  // baseline can be taken before the first event.
  int64_t counter(const std::string& name) const {
    auto it = stats->counters().find(name);
    return it == stats->counters().end() ? 0 : it->get<int64_t>();
  }
  // Gives the final place of a share, not its incoming one. It is worked out from the directory
  // name alone, so it also serves when no server is alive.
  std::string share_path(const StorageIndex& index, int n) const {
    return storedir + "/shares/" + util::storage_index_to_dir(index.view()) + "/" +
           std::to_string(n);
  }
  // Uploads a complete immutable share.
  void upload(StorageServer& ss, const StorageIndex& index, int n, std::string_view data) {
    // Leases use the secrets 'r' and 'c'. Tests that later pass 'R' and 'C' therefore add a second
    // lease instead of renewing this one.
    auto r = ss.allocate_buckets(index, renew('r'), cancel('c'), {sh(n)},
                                 static_cast<int64_t>(data.size()));
    // A failed ASSERT leaves just this helper, not the calling test; it is here to keep the at()
    // below from throwing on a missing writer.
    ASSERT_EQ(r.writers.count(sh(n)), 1u);
    r.writers.at(sh(n))->write(0, BytesView(data));
    r.writers.at(sh(n))->close();
  }
  // Defaults to the same lease secrets as upload() and to the write enabler 'w', so repeated calls
  // on a slot are accepted as coming from the same writer. Pass another enabler to provoke a
  // refusal.
  TestAndWriteResult write_slot(StorageServer& ss, const StorageIndex& index,
                                const TestAndWriteVectorsForShares& tw, const ReadVector& rv = {},
                                const WriteEnablerSecret& we = enabler('w'),
                                bool renew_leases = true) {
    return ss.slot_testv_and_readv_and_writev(index, {we, renew('r'), cancel('c')}, tw, rv,
                                              renew_leases);
  }
};

TEST_F(StorageServerTest, CreationRemakesIncomingWithoutFollowingLinks) {
  // Something outside the storage directory that links point at.
  fs::create_directories(tmp / "outside");
  platform::testing::write_file(tmp / "outside" / "precious", "keep me");
  // Leaves the remains of an interrupted upload, with a directory link beside them. A recursive
  // delete that followed the link would take "precious" with it.
  fs::create_directories(fs::path(storedir) / "shares" / "incoming" / "ab" / "abcd");
  platform::testing::write_file(fs::path(storedir) / "shares/incoming/ab/abcd/0", "partial");
  fs::create_directory_symlink(tmp / "outside", fs::path(storedir) / "shares/incoming/ab/link");
  make();
  EXPECT_TRUE(fs::is_directory(fs::path(storedir) / "shares" / "incoming"));
  EXPECT_THAT(files_below(fs::path(storedir) / "shares" / "incoming"), IsEmpty());
  EXPECT_TRUE(fs::is_directory(fs::path(storedir) / "corruption-advisories"));
  EXPECT_EQ(platform::testing::read_file(tmp / "outside" / "precious"), "keep me");

  // incoming itself a link: the link goes, its target stays.
  fs::remove_all(fs::path(storedir) / "shares" / "incoming");
  // This time the link sits at the top of the tree to be deleted, a separate case from a link met
  // during the descent.
  fs::create_directory_symlink(tmp / "outside", fs::path(storedir) / "shares" / "incoming");
  make();
  EXPECT_FALSE(fs::is_symlink(fs::path(storedir) / "shares" / "incoming"));
  EXPECT_EQ(platform::testing::read_file(tmp / "outside" / "precious"), "keep me");
}

TEST_F(StorageServerTest, CreationRefusesBadNodeIdAndLegacyState) {
  // One byte short of the required 20.
  EXPECT_THROW(StorageServer::create(storedir, Nodeid(Bytes(19, 1)), clock), ValueError);
  fs::create_directories(storedir);
  platform::testing::write_file(fs::path(storedir) / "lease_checker.history", "\x80\x04old");
  try {
    make();
    FAIL() << "created despite a legacy state file";
  } catch (const MigratePickleFileError& e) {
    EXPECT_EQ(e.path(), storedir + "/lease_checker.history");
  }
  // Neither refused creation got as far as making directories: both checks come before the first
  // change to the storage directory.
  EXPECT_FALSE(fs::exists(fs::path(storedir) / "shares"));
}

TEST_F(StorageServerTest, UploadMovesTheClosedShareAndReadsItBack) {
  auto ss = make();
  std::vector<std::pair<std::string, uint64_t>> closed;
  // The handler records final paths, so the test can tell which upload ended and not just how many
  // did.
  ss->register_bucket_writer_close_handler(
      [&](BucketWriter& w) { closed.emplace_back(w.finalhome(), w.allocated_size()); });
  auto r = ss->allocate_buckets(si('a'), renew('r'), cancel('c'), share_set({0, 1}), 5);
  EXPECT_THAT(r.alreadygot, IsEmpty());
  ASSERT_EQ(r.writers.size(), 2u);
  // Two open uploads of 5 bytes reserve 10. Closing share 0 below gives back its 5 and leaves the
  // 5 of share 1.
  EXPECT_EQ(ss->allocated_size(), 10u);
  EXPECT_TRUE(fs::is_directory(fs::path(share_path(si('a'), 0)).parent_path()));
  r.writers.at(sh(0))->write(0, "hello"_b);
  r.writers.at(sh(0))->close();
  EXPECT_TRUE(fs::exists(share_path(si('a'), 0)));
  EXPECT_EQ(ss->open_writer_count(), 1u);
  EXPECT_EQ(ss->allocated_size(), 5u);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].first, share_path(si('a'), 0));
  // The counter follows the size of the finished file, container overhead included, and so is more
  // than the 5 bytes of data.
  EXPECT_EQ(counter("storage_server.bytes_added"),
            static_cast<int64_t>(fs::file_size(share_path(si('a'), 0))));

  // Stored shares come back in the first set and get no writer; a share
  // still in incoming is neither returned nor allocated.
  auto again = ss->allocate_buckets(si('a'), renew('R'), cancel('C'), share_set({0, 1, 2}), 5);
  EXPECT_THAT(again.alreadygot, ElementsAre(sh(0)));
  // Of the three shares asked for, 0 is stored and 1 still has an open writer, so 2 alone gets a
  // new one. A second writer for share 1 would share its incoming file with the first.
  EXPECT_EQ(again.writers.size(), 1u);
  EXPECT_EQ(again.writers.count(sh(2)), 1u);
  // ... and the stored share got the second lease.
  EXPECT_EQ(ShareFile(share_path(si('a'), 0)).get_leases().size(), 2u);

  auto readers = ss->get_buckets(si('a'));
  ASSERT_EQ(readers.size(), 1u);
  EXPECT_EQ(readers.at(sh(0))->read(0, 100), "hello"_b);
  // One share's reader alone: none for a share still in incoming; the
  // stored one keeps its file open, so it reads on after an unlink.
  EXPECT_EQ(ss->get_bucket(si('a'), sh(2)), nullptr);
  auto one = ss->get_bucket(si('a'), sh(0));
  ASSERT_NE(one, nullptr);
  // Removing a missing file is not an error for std::filesystem, so this merely clears the name
  // for the hard link. The link keeps the content reachable while the share's own name is gone,
  // and the rename further down puts the share back.
  fs::remove(share_path(si('a'), 0) + ".kept");
  fs::create_hard_link(share_path(si('a'), 0), share_path(si('a'), 0) + ".kept");
  fs::remove(share_path(si('a'), 0));
  EXPECT_EQ(one->read(1, 3), "ell"_b);
  EXPECT_EQ(one->get_length(), 5u);
  fs::rename(share_path(si('a'), 0) + ".kept", share_path(si('a'), 0));
  EXPECT_EQ(counter("storage_server.allocate"), 2);
  // One get_buckets and two get_bucket calls. The lookup of share 2, which returned null, counts
  // as well.
  EXPECT_EQ(counter("storage_server.get"), 3);
  EXPECT_EQ(counter("storage_server.close"), 1);
  EXPECT_TRUE(ss->have_shares());
  platform::clock::run_until_idle(io);
}

// One share's reader: only a regular file of that number is a share, and
// an open reader gives what its file still holds when it shrinks under it.
TEST_F(StorageServerTest, OneSharesReaderReadsWhatItsFileStillHolds) {
  auto ss = make();
  auto r = ss->allocate_buckets(si('t'), renew('r'), cancel('c'), share_set({0}), 10);
  r.writers.at(sh(0))->write(0, "0123456789"_b);
  r.writers.at(sh(0))->close();
  const std::string share = share_path(si('t'), 0);
  // Share 1 is a directory, share 2 a symbolic link to a valid share, and share 3 does not exist.
  // The link is the telling case, since opening it by path would succeed.
  fs::create_directory(share_path(si('t'), 1));
  fs::create_symlink(share, share_path(si('t'), 2));
  for (int n : {1, 2, 3}) EXPECT_EQ(ss->get_bucket(si('t'), sh(n)), nullptr) << n;

  auto reader = ss->get_bucket(si('t'), sh(0));
  ASSERT_NE(reader, nullptr);
  struct Case {
    // The sizes follow from the container: 94 is a 12-byte header, 10 bytes of data and a 72-byte
    // lease. Cut to 18, the file holds 18 - 12 = 6 data bytes, "012345", so a read of 10 from
    // offset 5 gives "5" and one from offset 6 gives nothing.
    uintmax_t file_size;
    int64_t offset, length;
    Bytes expected;
  } cases[] = {
      {94, 3, 4, "3456"_b},     // whole: header, data, one lease
      {18, 0, 10, "012345"_b},  // cut within the data
      {18, 5, 10, "5"_b},       // a read across the new end
      {18, 6, 4, ""_b},         // past it
      {5, 0, 10, ""_b},         // within the header
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_size);
    // The sizes in the table do not increase, because growing a file again would fill it with
    // zeros instead of bringing back the lost data.
    fs::resize_file(share, c.file_size);
    EXPECT_EQ(reader->read(c.offset, c.length), c.expected);
  }
  // The length was taken when the reader opened the share, so it stays 10 although the file is now
  // 5 bytes long.
  EXPECT_EQ(reader->get_length(), 10u);  // as it was opened
}

TEST_F(StorageServerTest, AllocationStopsAtTheAvailableSpace) {
  struct Case {
    const char* name;
    util::DiskStatsSource disk;
    bool readonly;
    int64_t size;
    size_t writers;
  };
  // In the first case 400 of 1000 leaves 600, another 400 leaves 200, and the third share does not
  // fit. A read-only server has no room at all, yet shares of size 0 still fit into zero, which is
  // why the last case gets its three writers.
  const Case cases[] = {
      {"1000 bytes, three of 400", disk_with(1000), false, 400, 2},
      {"unknown space sets no limit", util::unknown_disk_stats(), false, 400, 3},
      {"failing statistics call", failing_disk(), false, 400, 0},
      {"read-only", disk_with(1000), true, 400, 0},
      {"read-only, empty shares", disk_with(1000), true, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(storedir);
    auto ss = make(with([&](StorageServerOptions& o) {
      o.readonly_storage = c.readonly;
      o.disk_stats = c.disk;
    }));
    auto r = ss->allocate_buckets(si('b'), renew('r'), cancel('c'), share_set({0, 1, 2}), c.size);
    EXPECT_EQ(r.writers.size(), c.writers);
    // Ends the uploads before the next round deletes the directory they live in.
    for (auto& [n, w] : r.writers) w->abort();
  }
  // Open writers count against the space of later allocations.
  fs::remove_all(storedir);
  auto ss = make(with([&](StorageServerOptions& o) { o.disk_stats = disk_with(1000); }));
  auto first = ss->allocate_buckets(si('c'), renew('r'), cancel('c'), share_set({0}), 700);
  // The open 700 counts although nothing has been written to it: 1000 - 700 leaves 300, too little
  // for 400. The two uploads belong to different storage indexes, so the reckoning covers the
  // whole server.
  auto second = ss->allocate_buckets(si('d'), renew('r'), cancel('c'), share_set({0}), 400);
  EXPECT_EQ(first.writers.size(), 1u);
  EXPECT_THAT(second.writers, IsEmpty());
  platform::clock::run_until_idle(io);
}

TEST_F(StorageServerTest, MutableContainerWhereImmutableIsExpected) {
  auto ss = make();
  write_slot(*ss, si('m'), {{sh(0), {{}, {{0, "data"_b}}, std::nullopt}}});
  // Share 1 is new and would be fine by itself. The call fails on the stored share 0, which
  // allocation looks at too.
  EXPECT_THROW(ss->allocate_buckets(si('m'), renew('r'), cancel('c'), share_set({1}), 10),
               UnknownImmutableContainerVersionError);
  EXPECT_THROW(ss->get_buckets(si('m')), UnknownImmutableContainerVersionError);
  EXPECT_THROW(ss->get_bucket(si('m'), sh(0)), UnknownImmutableContainerVersionError);
  // The refused allocation left no writer behind that would go on reserving space.
  EXPECT_EQ(ss->open_writer_count(), 0u);
}

// Overwrites bytes of a file in place.
void patch_file(const std::string& path, uint64_t at, const Bytes& bytes) {
  Bytes b(platform::testing::read_file(path));
  // Patches stay inside the file, so its size does not change and damage comes from the bytes
  // alone.
  ASSERT_LE(at + bytes.size(), b.size());
  for (size_t i = 0; i < bytes.size(); ++i) b.set(at + i, bytes[i]);
  platform::testing::write_file(path, std::string(b.as_chars()));
}

TEST_F(StorageServerTest, ADamagedImmutableShareLeavesItsNeighboursServed) {
  // `counted`: how often the three calls below meet it as a damaged
  // container (add_lease passes over files that are no container at all).
  struct Damage {
    const char* name;
    uint64_t at;
    Bytes bytes;
    int counted;
  };
  // The unknown version is counted by get_buckets and allocate_buckets, which makes 2; add_lease
  // does not recognise the file as a container. With a bad lease count the version is still valid,
  // so add_lease meets the damage too and the total is 3.
  const Damage damages[] = {
      {"unknown version", 0, "\0\0\0\x09"_b, 2},
      {"lease count past the end", 8, "\xff\xff\xff\xff"_b, 3},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    fs::remove_all(storedir);
    auto ss = make();
    for (int n : {0, 1, 2}) upload(*ss, si('d'), n, "share data");
    patch_file(share_path(si('d'), 1), d.at, d.bytes);
    // Taken per round, because the counter belongs to the fixture's provider and still holds what
    // earlier rounds added.
    const int64_t corrupt_before = counter("storage_server.corrupt-share");
    // Created after the uploads and the patch, so a message it holds comes from the calls under
    // test.
    LogCapture logs;

    auto readers = ss->get_buckets(si('d'));
    EXPECT_EQ(readers.size(), 2u);
    EXPECT_EQ(readers.count(sh(1)), 0u);
    EXPECT_EQ(readers.at(sh(2))->read(0, 100), "share data"_b);
    EXPECT_TRUE(logs.has("is damaged"));

    // Leases of the healthy shares are renewed; the damaged one is skipped.
    ss->add_lease(si('d'), renew('R'), cancel('C'));
    EXPECT_EQ(ShareFile(share_path(si('d'), 0)).get_leases().size(), 2u);
    EXPECT_EQ(ShareFile(share_path(si('d'), 2)).get_leases().size(), 2u);

    // Allocation reports only the healthy shares and leaves the damaged
    // file where it is.
    auto r = ss->allocate_buckets(si('d'), renew('r'), cancel('c'), share_set({1, 3}), 10);
    // Share 1 was asked for but is neither reported as stored nor given a writer: its damaged file
    // still occupies the name, and an upload would have to replace it.
    EXPECT_EQ(r.alreadygot, share_set({0, 2}));
    EXPECT_EQ(r.writers.size(), 1u);
    EXPECT_EQ(r.writers.count(sh(3)), 1u);
    r.writers.at(sh(3))->abort();
    EXPECT_EQ(counter("storage_server.corrupt-share"), corrupt_before + d.counted);
    platform::clock::run_until_idle(io);
  }
}

TEST_F(StorageServerTest, ADamagedSlotShareFailsOnlyTheWritesThatNameIt) {
  auto ss = make();
  for (int n : {0, 1, 2})
    write_slot(*ss, si('v'), {{sh(n), {{}, {{0, to_bytes("share " + std::to_string(n))}}, {}}}});
  // A valid marker with a data length past the container: the header the
  // container reports in its own error holds the write enabler.
  patch_file(share_path(si('v'), 1), 84, u64_bytes(1'000'000));
  const ReadVector rv = {{0, 7}};

  EXPECT_EQ(ss->slot_readv(si('v'), {}, rv),
            (SlotData{{sh(0), {"share 0"_b}}, {sh(2), {"share 2"_b}}}));

  // Names share 0 alone, but the read vector applies to the whole slot. The damaged share 1 is
  // therefore met during the read, where it is left out without failing the write.
  auto written = write_slot(*ss, si('v'), {{sh(0), {{}, {{0, "SHARE"_b}}, {}}}}, rv);
  EXPECT_TRUE(written.applied);
  EXPECT_EQ(written.read_data, (SlotData{{sh(0), {"share 0"_b}}, {sh(2), {"share 2"_b}}}));
  EXPECT_EQ(ss->slot_readv(si('v'), share_list({0}), rv), (SlotData{{sh(0), {"SHARE 0"_b}}}));

  // Share 2 is healthy and is named after the damaged one in the next write. Comparing its whole
  // file shows that the refusal came before anything was changed, leases included.
  const Bytes before(platform::testing::read_file(share_path(si('v'), 2)));
  try {
    write_slot(*ss, si('v'), {{sh(1), {{}, {{0, "x"_b}}, {}}}, {sh(2), {{}, {{0, "y"_b}}, {}}}});
    FAIL() << "a write naming the damaged share passed";
  } catch (const UnknownMutableContainerVersionError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text, share_text(si('v'), sh(1)) + " is damaged");
    // The write enabler is what authorises writes to the slot, so it must not travel in an error
    // text that reaches callers.
    EXPECT_EQ(text.find(std::string(32, 'w')), std::string::npos);
    EXPECT_EQ(text.find(storedir), std::string::npos);
  }
  EXPECT_EQ(Bytes(platform::testing::read_file(share_path(si('v'), 2))), before);

  ss->add_lease(si('v'), renew('R'), cancel('C'));
  // The damaged share 1 did not keep the new lease from share 2, which now has the one from its
  // creation and this one.
  EXPECT_EQ(MutableShareFile(share_path(si('v'), 2)).get_leases().size(), 2u);
  EXPECT_THROW(ss->get_mutable_share_length(si('v'), sh(1)), UnknownMutableContainerVersionError);
  EXPECT_THROW(ss->open_mutable_share(si('v'), sh(1)), UnknownMutableContainerVersionError);

  // A share held open for one answer reads as slot_readv does, a piece at
  // a time, and sees a later write to the share; past its data, nothing.
  auto open = ss->open_mutable_share(si('v'), sh(0));
  EXPECT_EQ(open->length, 7u);
  const int64_t readvs = counter("storage_server.readv");
  EXPECT_EQ(ss->read_mutable_share(*open, 0, 5), "SHARE"_b);
  write_slot(*ss, si('v'), {{sh(0), {{}, {{6, "9"_b}}, {}}}});
  // The write put "9" at offset 6, making the data "SHARE 9". Reading 100 bytes from offset 5 is
  // cut at the end of the data and gives the two bytes " 9".
  EXPECT_EQ(ss->read_mutable_share(*open, 5, 100), " 9"_b);
  EXPECT_EQ(ss->read_mutable_share(*open, 7, 1), ""_b);
  // Three reads, three counts. The slot write between them adds nothing to this counter.
  EXPECT_EQ(counter("storage_server.readv"), readvs + 3);
}

// A share reported closed survives a power loss, in directories made for
// it; a share still being written does not appear.
TEST_F(StorageServerTest, AClosedShareSurvivesAPowerLoss) {
  // Kept outside the servers, so that the second one starts from what the first left behind after
  // the loss.
  auto memory = std::make_shared<platform::sys::MemoryFileSystem>();
  auto on_memory = [&] {
    return make(with([&](StorageServerOptions& o) {
      o.filesystem = memory;
      o.disk_stats = disk_with(1'000'000);
    }));
  };
  {
    auto ss = on_memory();
    // Without this the loss below would also take the directories made at creation, and the test
    // would no longer isolate what close() itself makes durable.
    memory->sync_all();  // the directories it starts with are durable
    upload(*ss, si('p'), 0, "durable");
    auto pending = ss->allocate_buckets(si('q'), renew('r'), cancel('c'), share_set({1}), 8);
    pending.writers.at(sh(1))->write(0, "half"_b);
    // Happens while the second upload is still open, with its bytes written but not closed. Both
    // the writer and the server are then destroyed before the restart.
    memory->lose_unsynced();
  }
  platform::clock::run_until_idle(io);
  auto again = on_memory();
  auto kept = again->get_buckets(si('p'));
  ASSERT_EQ(kept.count(sh(0)), 1u);
  EXPECT_EQ(kept.at(sh(0))->read(0, 7), "durable"_b);
  EXPECT_THAT(again->get_buckets(si('q')), IsEmpty());
}

// Closes that wait on the server's syncs and come together share them: one
// pass for their files, then one for their directories. Each share is on
// disk once its close is over; a close whose sync fails leaves its writer
// open for another try.
TEST_F(StorageServerTest, ClosesThatComeTogetherShareTheirSyncs) {
  auto memory = std::make_shared<platform::sys::MemoryFileSystem>();
  // Wraps the in-memory file system, so one test can both refuse a sync through `faulty` and drop
  // unsynced data through `memory`.
  auto faulty = std::make_shared<platform::sys::FaultyFileSystem>(memory);
  auto on_disk = [&] {
    return make(with([&](StorageServerOptions& o) {
      o.filesystem = faulty;
      o.disk_stats = disk_with(1'000'000);
    }));
  };
  // Starts the closes first and runs the loop afterwards, so that they are waiting together when a
  // sync pass begins. The result vector has its full size from the start, which lets the
  // completions write by index in whatever order they arrive. A null entry means that close
  // succeeded.
  auto close_all = [&](std::vector<std::shared_ptr<BucketWriter>> writers, StorageServer& ss) {
    std::vector<std::exception_ptr> outcomes(writers.size());
    size_t done = 0;
    for (size_t i = 0; i < writers.size(); ++i)
      asio::co_spawn(io, writers[i]->close(ss.syncs()), [&, i](std::exception_ptr e) {
        outcomes[i] = e;
        ++done;
      });
    platform::clock::run_until_idle(io);
    // Catches a close that never finished, whose null entry would otherwise look like success.
    EXPECT_EQ(done, writers.size());
    return outcomes;
  };
  {
    auto ss = on_disk();
    memory->sync_all();  // the directories it starts with are durable
    auto r = ss->allocate_buckets(si('a'), renew('r'), cancel('c'), share_set({0, 1, 2}), 4);
    std::vector<std::shared_ptr<BucketWriter>> writers;
    for (auto& [n, w] : r.writers) {
      w->write(0, "data"_b);
      writers.push_back(w);
    }
    for (const auto& outcome : close_all(writers, *ss)) EXPECT_FALSE(outcome);
    // Three closes cost two passes. If each close made its own file and directory passes, this
    // would be six.
    EXPECT_EQ(ss->syncs().passes(), 2u);
    for (const auto& w : writers) EXPECT_TRUE(w->closed());

    auto failing = ss->allocate_buckets(si('b'), renew('r'), cancel('c'), share_set({0}), 4);
    auto w = failing.writers.at(sh(0));
    w->write(0, "more"_b);
    // The fault is spent by the first failed sync: the second close_all of the same writer
    // succeeds without anything being reset.
    faulty->fail(platform::sys::FaultyFileSystem::Op::sync, EIO);
    auto outcome = close_all({w}, *ss);
    ASSERT_TRUE(outcome[0]);
    EXPECT_THROW(std::rethrow_exception(outcome[0]), OSError);
    EXPECT_FALSE(w->closed());
    EXPECT_FALSE(close_all({w}, *ss)[0]);
    // Drops whatever the retried close did not really sync. The restart below then has to find
    // share 'b' as well as the three of 'a'.
    memory->lose_unsynced();
  }
  platform::clock::run_until_idle(io);
  auto again = on_disk();
  EXPECT_EQ(again->get_buckets(si('a')).size(), 3u);
  ASSERT_EQ(again->get_buckets(si('b')).size(), 1u);
  EXPECT_EQ(again->get_buckets(si('b')).at(sh(0))->read(0, 4), "more"_b);
}

// An abort that comes while a close waits on its syncs is held: the close
// that succeeds keeps its share, the one that fails is then aborted.
TEST_F(StorageServerTest, AnAbortDuringACloseWaitsForItsOutcome) {
  auto memory = std::make_shared<platform::sys::MemoryFileSystem>();
  auto faulty = std::make_shared<platform::sys::FaultyFileSystem>(memory);
  auto ss = make(with([&](StorageServerOptions& o) {
    o.filesystem = faulty;
    o.disk_stats = disk_with(1'000'000);
  }));
  for (bool sync_fails : {false, true}) {
    SCOPED_TRACE(sync_fails ? "the sync fails" : "the sync succeeds");
    const StorageIndex index = si(sync_fails ? 'f' : 's');
    auto w =
        ss->allocate_buckets(index, renew('r'), cancel('c'), share_set({0}), 4).writers.at(sh(0));
    w->write(0, "data"_b);
    if (sync_fails) faulty->fail(platform::sys::FaultyFileSystem::Op::sync, EIO);
    // Two levels are needed: an empty optional means the close is still running, and a null
    // exception pointer inside it means it ended without error.
    std::optional<std::exception_ptr> outcome;
    asio::co_spawn(io, w->close(ss->syncs()), [&](std::exception_ptr e) { outcome = e; });
    // An io_context that ran out of work stays stopped and would run no handler until it is
    // restarted. The second round needs this after the first drained the loop.
    io.restart();
    // Runs a single handler, which starts the coroutine and brings it to its first wait. Draining
    // the loop here would finish the close before the abort could interrupt it.
    io.poll_one();  // the close begins and waits for its pass
    ASSERT_FALSE(outcome);
    // The writer already counts as closed while its outcome is open. The abort below must
    // therefore not take this state to mean there is nothing left to do.
    EXPECT_TRUE(w->closed());
    w->abort();
    platform::clock::run_until_idle(io);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(static_cast<bool>(*outcome), sync_fails);
    EXPECT_TRUE(w->closed());
    EXPECT_EQ(ss->get_buckets(index).size(), sync_fails ? 0u : 1u);
    // The incoming file is gone either way: moved to its final place after a good sync, or removed
    // by the held abort after a failed one.
    EXPECT_FALSE(memory->stat(w->incominghome()));
  }
}

// A large upload on the system's file system has its writes synced ahead
// in the background, one sync at a time, and still closes whole: the early
// sync neither cuts nor holds the file it opens. An early sync of a file
// gone meanwhile is harmless; other file systems get none.
TEST_F(StorageServerTest, EarlySyncsOfALargeUploadLeaveItWhole) {
  auto ss = make();
  const size_t size = BucketWriter::SYNC_AHEAD_EVERY + (size_t{1} << 20);
  std::string data(size, '\0');
  // The pattern repeats every 251 bytes, and a piece of 1,048,576 bytes leaves a remainder of 149
  // against that. Neighbouring pieces therefore start at different points of the pattern, and a
  // swapped, missing or zeroed piece shows up in the final comparison.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 % 251);
  auto w = ss->allocate_buckets(si('e'), renew('r'), cancel('c'), share_set({0}),
                                static_cast<int64_t>(size))
               .writers.at(sh(0));
  const asio::any_io_executor ex = io.get_executor();
  constexpr size_t piece = size_t{1} << 20;
  // Stops short of the last piece, so that SYNC_AHEAD_EVERY bytes have been written and the upload
  // is still incomplete. The writes return false until the final one completes the share and
  // returns true.
  for (size_t at = 0; at + piece < size; at += piece) {
    ASSERT_FALSE(w->write(static_cast<int64_t>(at), BytesView(data).substr(at, piece)));
    w->sync_ahead(ss->syncs(), ex);
  }
  // The early sync began with the last piece but one and has not been
  // collected yet.
  EXPECT_FALSE(ss->syncs().sync_file_ahead(ex, w->incominghome()));
  ASSERT_TRUE(w->write(static_cast<int64_t>(size - piece), BytesView(data).substr(size - piece)));
  std::optional<std::exception_ptr> outcome;
  asio::co_spawn(io, w->close(ss->syncs()), [&](std::exception_ptr e) { outcome = e; });
  // Blocks until no work is outstanding, so a sync still running in the background is waited for
  // along with the close.
  io.run();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(to_text(ss->get_buckets(si('e')).at(sh(0))->read(0, static_cast<int64_t>(size))), data);

  // Accepted now, as the earlier sync has been collected. The check after the run shows that
  // opening the path for a sync did not create the file.
  EXPECT_TRUE(ss->syncs().sync_file_ahead(ex, (tmp / "gone").string()));
  io.restart();
  io.run();
  EXPECT_FALSE(fs::exists(tmp / "gone"));
  EXPECT_TRUE(ss->syncs().sync_file_ahead(ex, share_path(si('e'), 0)));
  io.restart();
  io.run();
  // The path exists on the real disk, so the refusal comes from the batcher's file system and not
  // from a missing file.
  SyncBatcher elsewhere(std::make_shared<platform::sys::MemoryFileSystem>());
  EXPECT_FALSE(elsewhere.sync_file_ahead(ex, share_path(si('e'), 0)));
}

TEST_F(StorageServerTest, FailuresNameTheShareNotThePath) {
  // A write the disk refuses: the error keeps its errno, names the share and
  // not the file.
  auto faulty = std::make_shared<FaultyFileSystem>(posix_filesystem());
  auto ss = make(with([&](StorageServerOptions& o) { o.filesystem = faulty; }));
  auto r = ss->allocate_buckets(si('f'), renew('r'), cancel('c'), share_set({0}), 10);
  // Fails the move from incoming to the final name, a step whose underlying error would naturally
  // mention both paths.
  faulty->fail(FaultyFileSystem::Op::rename, EIO);
  try {
    r.writers.at(sh(0))->close();
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EIO);
    EXPECT_EQ(std::string(e.what()).find(storedir), std::string::npos) << e.what();
    // The "/0" is the end of the share's name, index and number, so the caller can still tell
    // which share failed.
    EXPECT_NE(std::string(e.what()).find("/0"), std::string::npos) << e.what();
  }
  platform::clock::run_until_idle(io);
}

TEST_F(StorageServerTest, WritersAndReadersOutlivingTheirServerFailCleanly) {
  auto ss = make();
  upload(*ss, si('g'), 0, "stored");
  auto reader = ss->get_buckets(si('g')).at(sh(0));
  auto writer =
      ss->allocate_buckets(si('g'), renew('r'), cancel('c'), share_set({1}), 4).writers.at(sh(1));
  // Saved while the server lives, since the file is checked after the writer has given it up.
  const std::string incoming = writer->incominghome();
  // Lets pending loop work finish first. The check below the reset needs the test's pointer to be
  // the last owner, and queued work could hold another.
  platform::clock::run_until_idle(io);
  std::weak_ptr<StorageServer> gone = ss;
  ss.reset();
  ASSERT_TRUE(gone.expired());

  // This first call after the server went both fails and cleans up the incoming file. The later
  // close() must fail in the same way although the file is gone.
  EXPECT_THROW(writer->write(0, "data"_b), RuntimeError);
  EXPECT_FALSE(fs::exists(incoming));
  EXPECT_THROW(writer->close(), RuntimeError);
  EXPECT_THROW(reader->read(0, 6), RuntimeError);
  EXPECT_THROW(reader->advise_corrupt_share("bad"_b), RuntimeError);

  // An idle writer's time-out after its server went touches nothing.
  auto again = make();
  auto idle = again->allocate_buckets(si('h'), renew('r'), cancel('c'), share_set({0}), 4)
                  .writers.at(sh(0));
  const std::string idle_incoming = idle->incominghome();
  platform::clock::run_until_idle(io);
  again.reset();
  // Fires the writer's timer with no server left to report to. The writer still has to end up
  // closed and its incoming file removed.
  clock.advance(BucketWriter::IDLE_TIMEOUT + 1);
  EXPECT_TRUE(idle->closed());
  EXPECT_FALSE(fs::exists(idle_incoming));
}

TEST_F(StorageServerTest, AddLeaseCoversBothKindsAndIgnoresOthers) {
  auto ss = make();
  ss->add_lease(si('x'), renew('r'), cancel('c'));  // nothing stored: no error
  upload(*ss, si('i'), 0, "immutable");
  // Written without lease renewal, so the share starts with no lease and the count below reflects
  // add_lease alone.
  write_slot(*ss, si('m'), {{sh(0), {{}, {{0, "mutable"_b}}, std::nullopt}}}, {}, enabler('w'),
             false);
  // Its name is a valid share number, so the file is found among the slot's shares and has to be
  // passed over by its content.
  platform::testing::write_file(share_path(si('m'), 7), "neither kind of container");

  ss->add_lease(si('i'), renew('R'), cancel('C'));
  ss->add_lease(si('m'), renew('R'), cancel('C'));
  ss->add_lease(si('m'), renew('R'), cancel('C'));  // a renewal, not a second lease
  auto imm = ShareFile(share_path(si('i'), 0)).get_leases();
  ASSERT_EQ(imm.size(), 2u);
  // add_lease defaults to owner 1 and the upload to owner 0, so this identifies the second entry
  // as the added lease. The clock has not moved since, which makes the exact expiry below
  // predictable.
  EXPECT_EQ(imm[1].owner_num(), 1u);
  EXPECT_DOUBLE_EQ(imm[1].get_expiration_time(), clock.now() + DEFAULT_RENEWAL_TIME);
  auto mut = MutableShareFile(share_path(si('m'), 0)).get_leases();
  // Two calls with the same secrets on a share without leases: the first adds one, the second
  // finds and renews it.
  ASSERT_EQ(mut.size(), 1u);
  EXPECT_EQ(mut[0].nodeid(), kNodeId);
  // Counts calls and not leases: one for the empty index, one for 'i' and two for 'm'.
  EXPECT_EQ(counter("storage_server.add-lease"), 4);
  platform::clock::run_until_idle(io);
}

TEST_F(StorageServerTest, SlotWritesCreateAndDeleteShares) {
  auto ss = make();
  // Empty vectors on a missing share: an empty version 2 container.
  auto r = write_slot(*ss, si('s'), {{sh(3), {}}});
  EXPECT_TRUE(r.applied);
  MutableShareFile created(share_path(si('s'), 3));
  EXPECT_EQ(created.version(), 2);
  EXPECT_EQ(created.get_length(), 0u);
  EXPECT_EQ(created.read_header().write_enabler_nodeid, kNodeId);
  EXPECT_EQ(created.get_leases().size(), 1u);
  EXPECT_EQ(ss->enumerate_mutable_shares(si('s')), share_set({3}));
  EXPECT_EQ(ss->get_mutable_share_length(si('s'), sh(3)), 0u);
  EXPECT_THROW(ss->get_mutable_share_length(si('s'), sh(4)), KeyError);
  EXPECT_THROW(ss->open_mutable_share(si('s'), sh(4)), KeyError);

  // Without lease renewal a new container has no lease.
  write_slot(*ss, si('s'), {{sh(4), {{}, {{0, "four"_b}}, std::nullopt}}}, {}, enabler('w'), false);
  EXPECT_THAT(MutableShareFile(share_path(si('s'), 4)).get_leases(), IsEmpty());

  // New length 0 deletes; the last share takes the slot directory with it.
  write_slot(*ss, si('s'), {{sh(3), {{}, {}, 0}}});
  EXPECT_FALSE(fs::exists(share_path(si('s'), 3)));
  EXPECT_TRUE(fs::exists(share_path(si('s'), 4)));
  // Share 9 does not exist. Deleting it is accepted and must not create it, or the directory would
  // not be gone afterwards.
  write_slot(*ss, si('s'), {{sh(4), {{}, {}, 0}}, {sh(9), {{}, {}, 0}}});
  EXPECT_FALSE(fs::exists(fs::path(share_path(si('s'), 4)).parent_path()));
  EXPECT_THAT(ss->enumerate_mutable_shares(si('s')), IsEmpty());
}

TEST_F(StorageServerTest, TestAndSetReadsBeforeWritingAndFailsAsAWhole) {
  auto ss = make();
  write_slot(
      *ss, si('t'),
      {{sh(0), {{}, {{0, "zero"_b}}, std::nullopt}}, {sh(1), {{}, {{0, "one!"_b}}, std::nullopt}}});
  const ReadVector rv = {{0, 4}};

  // Share 0's test passes, share 1's fails: nothing is written anywhere.
  auto failed = write_slot(*ss, si('t'),
                           {{sh(0), {{{0, 4, "eq"_b, "zero"_b}}, {{0, "ZERO"_b}}, std::nullopt}},
                            {sh(1), {{{0, 4, "eq"_b, "nope"_b}}, {{0, "ONE!"_b}}, std::nullopt}}},
                           rv);
  EXPECT_FALSE(failed.applied);
  EXPECT_EQ(failed.read_data, (SlotData{{sh(0), {"zero"_b}}, {sh(1), {"one!"_b}}}));
  EXPECT_EQ(ss->slot_readv(si('t'), {}, rv), (SlotData{{sh(0), {"zero"_b}}, {sh(1), {"one!"_b}}}));

  // A passing call answers the data as it was before its own writes, for
  // every share of the slot.
  auto passed = write_slot(
      *ss, si('t'), {{sh(0), {{{0, 4, "eq"_b, "zero"_b}}, {{0, "ZERO"_b}}, std::nullopt}}}, rv);
  EXPECT_TRUE(passed.applied);
  EXPECT_EQ(passed.read_data, (SlotData{{sh(0), {"zero"_b}}, {sh(1), {"one!"_b}}}));
  EXPECT_EQ(ss->slot_readv(si('t'), share_list({0}), rv), (SlotData{{sh(0), {"ZERO"_b}}}));

  // A missing share tests against empty bytes.
  EXPECT_FALSE(
      write_slot(*ss, si('t'), {{sh(5), {{{0, 1, "eq"_b, "x"_b}}, {}, std::nullopt}}}).applied);
  EXPECT_TRUE(
      write_slot(*ss, si('t'), {{sh(5), {{{0, 0, "eq"_b, ""_b}}, {}, std::nullopt}}}).applied);
  EXPECT_THAT(ss->slot_readv(si('u'), {}, rv), IsEmpty());
}

TEST_F(StorageServerTest, WrongWriteEnablerChangesNothing) {
  auto ss = make();
  write_slot(*ss, si('e'), {{sh(0), {{}, {{0, "data"_b}}, std::nullopt}}});
  auto before = fs::last_write_time(share_path(si('e'), 0));
  // Share 1 does not exist yet and so has no enabler to contradict. It must still not be created,
  // which means the check on share 0 has to come before new shares are made.
  EXPECT_THROW(write_slot(*ss, si('e'),
                          {{sh(0), {{}, {{0, "evil"_b}}, std::nullopt}},
                           {sh(1), {{}, {{0, "new!"_b}}, std::nullopt}}},
                          {{0, 4}}, enabler('X')),
               BadWriteEnablerError);
  EXPECT_EQ(ss->slot_readv(si('e'), {}, {{0, 4}}), (SlotData{{sh(0), {"data"_b}}}));
  EXPECT_FALSE(fs::exists(share_path(si('e'), 1)));
  // An unchanged modification time shows that the share was not rewritten, even with identical
  // bytes.
  EXPECT_EQ(fs::last_write_time(share_path(si('e'), 0)), before);
}

TEST_F(StorageServerTest, CorruptionAdvisories) {
  auto ss = make(with([&](StorageServerOptions& o) { o.disk_stats = disk_with(1'000'000); }));
  upload(*ss, si('k'), 2, "share");
  const fs::path dir = fs::path(storedir) / "corruption-advisories";
  LogCapture logs;
  // Share 2 of the same index is stored and share 3 is not, so the test is for the exact share and
  // not just for the index.
  ss->advise_corrupt_share("immutable"_b, si('k'), sh(3), "not held"_b);
  EXPECT_TRUE(logs.has("which I do not have"));
  EXPECT_THAT(files_below(dir), IsEmpty());

  // A quarter of a second makes the fraction visible: 22:13:20.25 becomes "221320.250000" in the
  // name, written without colons.
  clock.advance(0.25);
  ss->advise_corrupt_share("immutable"_b, si('k'), sh(2), "bad hash"_b);
  auto files = files_below(dir);
  ASSERT_EQ(files.size(), 1u);
  const std::string si_s = std::string(util::si_b2a(si('k').view()).view().as_chars());
  EXPECT_EQ(files[0], "2023-11-14T221320.250000--" + si_s + "-2");
  EXPECT_EQ(files[0].find(':'), std::string::npos);
  EXPECT_EQ(platform::testing::read_file(dir / files[0]),
            "report: Share Corruption\ntype: immutable\nstorage_index: " + si_s +
                "\nshare_number: 2\n\nbad hash\n\n");

  // No room for the report: dropped.
  fs::remove(dir / files[0]);
  // 50 bytes cannot hold the report: its first two lines take 25 and 16, and "storage_index: "
  // another 15, which is 56 before the index itself.
  auto tight = make(with([&](StorageServerOptions& o) { o.disk_stats = disk_with(50); }));
  tight->advise_corrupt_share("immutable"_b, si('k'), sh(2), "bad hash"_b);
  EXPECT_THAT(files_below(dir), IsEmpty());
  platform::clock::run_until_idle(io);
}

TEST_F(StorageServerTest, VersionMap) {
  auto known =
      make(with([&](StorageServerOptions& o) { o.disk_stats = disk_with(12345); }))->get_version();
  // Points into `known`, so the map must stay alive for the checks that follow. The server it came
  // from is already gone.
  const Value* v1 = known.find(Value(Bytes(STORAGE_PROTOCOL_V1)));
  ASSERT_NE(v1, nullptr);
  EXPECT_EQ(*v1->find(Value("available-space"_b)), Value(uint64_t{12345}));
  EXPECT_EQ(*v1->find(Value("maximum-mutable-share-size"_b)), Value(uint64_t{69105000000000000}));
  EXPECT_EQ(*v1->find(Value("fills-holes-with-zero-bytes"_b)), Value(true));
  EXPECT_EQ(*known.find(Value("application-version"_b)), Value(Bytes(version_string())));

  auto unknown = make(with([&](StorageServerOptions& o) {
                   o.disk_stats = util::unknown_disk_stats();
                 }))->get_version();
  // 2^64 is one more than a uint64_t can hold, so the map carries it as a CBOR big number: tag 2
  // over big-endian bytes, here a 1 followed by eight zero bytes.
  Bytes two_to_64(9, 0);
  two_to_64.udata()[0] = 1;
  EXPECT_EQ(*unknown.find(Value(Bytes(STORAGE_PROTOCOL_V1)))
                 ->find(Value("maximum-immutable-share-size"_b)),
            Value::tag(2, Value(two_to_64)));
}

TEST_F(StorageServerTest, StatisticsAndLatencies) {
  auto ss = make(with([&](StorageServerOptions& o) {
    o.reserved_space = 100;
    o.disk_stats = disk_with(5000);
  }));
  // Added from 0.09 down to 0.00, so the percentiles come out right only if the samples are sorted
  // first. In order, position 5 holds 0.05 and position 9 holds 0.09; the sum 0.45 over ten
  // samples gives the mean 0.045.
  for (int i = 0; i < 10; ++i) ss->add_latency("read", 0.01 * (9 - i));
  ss->add_latency("write", 1.0);
  auto s = ss->get_stats();
  EXPECT_EQ(s["storage_server.reserved_space"], 100);
  EXPECT_EQ(s["storage_server.disk_avail"], 5000);
  EXPECT_EQ(s["storage_server.accepting_immutable_shares"], 1);
  EXPECT_EQ(s["storage_server.latencies.read.samplesize"], 10);
  EXPECT_DOUBLE_EQ(s["storage_server.latencies.read.mean"].get<double>(), 0.045);
  EXPECT_DOUBLE_EQ(s["storage_server.latencies.read.50_0_percentile"].get<double>(), 0.05);
  EXPECT_DOUBLE_EQ(s["storage_server.latencies.read.90_0_percentile"].get<double>(), 0.09);
  // Ten samples are too few to tell this percentile apart, so the key is present with a null
  // value. A category without samples has no keys at all, as the check for "get" shows.
  EXPECT_TRUE(s["storage_server.latencies.read.95_0_percentile"].is_null());
  EXPECT_TRUE(s["storage_server.latencies.read.01_0_percentile"].is_null());
  EXPECT_TRUE(s["storage_server.latencies.write.mean"].is_null());
  EXPECT_FALSE(s.contains("storage_server.latencies.get.samplesize"));
  // The crawlers have not run, so there is no bucket count to report yet.
  EXPECT_FALSE(s.contains("storage_server.total_bucket_count"));
  // The statistics provider asks the server.
  EXPECT_EQ(stats->get_stats()["stats"]["storage_server.disk_avail"], 5000);

  // Only the newest samples are kept.
  for (int i = 0; i < 1500; ++i) ss->add_latency("get", i);
  EXPECT_EQ(ss->get_latencies().at("get")["samplesize"], 1000);
  // Of the values 0 to 1499 the newest 1000 remain, 500 to 1499. The 99.9th percentile is at
  // position 999 among them, which is 500 + 999 = 1499.
  EXPECT_EQ(ss->get_latencies().at("get")["99_9_percentile"], 1499);

  EXPECT_EQ(make(with([&](StorageServerOptions& o) {
              o.readonly_storage = true;
              o.disk_stats = disk_with(5000);
            }))->get_stats()["storage_server.disk_avail"],
            0);
  auto failing =
      make(with([&](StorageServerOptions& o) { o.disk_stats = failing_disk(); }))->get_stats();
  // A failed call closes the server to new shares, while the unknown platform below keeps it open,
  // in line with what allocation does in those two cases.
  EXPECT_EQ(failing["storage_server.accepting_immutable_shares"], 0);
  EXPECT_FALSE(failing.contains("storage_server.disk_total"));
  EXPECT_EQ(make(with([&](StorageServerOptions& o) {
              o.disk_stats = util::unknown_disk_stats();
            }))->get_stats()["storage_server.accepting_immutable_shares"],
            1);
}

TEST_F(StorageServerTest, CrawlersRunAsChildrenAndFeedTheBucketCount) {
  auto ss = make();
  upload(*ss, si('p'), 0, "a");
  upload(*ss, si('q'), 0, "b");
  ss->start_service();
  EXPECT_TRUE(ss->bucket_counter()->running());
  EXPECT_TRUE(ss->lease_checker()->running());
  // Each step fires the timers that are due and then lets the loop run what they started. The
  // bound of 100 turns a crawler that makes no progress into a failed check below instead of a
  // hang.
  for (int i = 0; i < 100 && !ss->get_stats().contains("storage_server.total_bucket_count"); ++i) {
    clock.advance(60);
    platform::clock::run_until_idle(io);
  }
  // One for each of the two storage indexes uploaded above.
  EXPECT_EQ(ss->get_stats()["storage_server.total_bucket_count"], 2);
  EXPECT_TRUE(fs::exists(fs::path(storedir) / "bucket_counter.state.json"));
  EXPECT_TRUE(fs::exists(fs::path(storedir) / "lease_checker.history.json"));
  bool stopped = false;
  asio::co_spawn(io, ss->stop_service(), [&](std::exception_ptr) { stopped = true; });
  platform::clock::run_until_idle(io);
  EXPECT_TRUE(stopped);
}

TEST_F(StorageServerTest, StopAndIdleTimeoutAbortOpenUploads) {
  auto ss = make();
  std::vector<std::string> closed;
  ss->register_bucket_writer_close_handler(
      [&](BucketWriter& w) { closed.push_back(w.finalhome()); });
  auto idle = ss->allocate_buckets(si('i'), renew('r'), cancel('c'), share_set({0}), 10);
  // The timers fire within advance() itself, so the results can be checked without running the
  // loop.
  clock.advance(BucketWriter::IDLE_TIMEOUT + 1);
  EXPECT_EQ(closed.size(), 1u);
  EXPECT_EQ(ss->open_writer_count(), 0u);
  EXPECT_EQ(counter("storage_server.abort"), 1);

  ss->start_service();
  auto open = ss->allocate_buckets(si('o'), renew('r'), cancel('c'), share_set({0, 1}), 10);
  // Share 0 has its full ten bytes but was not closed. Completeness alone does not store a share,
  // so stopping must drop it as well.
  open.writers.at(sh(0))->write(0, "0123456789"_b);
  bool stopped = false;
  asio::co_spawn(io, ss->stop_service(), [&](std::exception_ptr) { stopped = true; });
  platform::clock::run_until_idle(io);
  EXPECT_TRUE(stopped);
  // One from the idle time-out and two from the stop: the handler is told of aborts in the same
  // way as closes.
  EXPECT_EQ(closed.size(), 3u);
  EXPECT_THAT(files_below(fs::path(storedir) / "shares"), IsEmpty());
}

TEST_F(StorageServerTest, DiscardModeKeepsNoData) {
  auto ss = make(with([&](StorageServerOptions& o) { o.discard_storage = true; }));
  auto r = ss->allocate_buckets(si('z'), renew('r'), cancel('c'), share_set({0}), 4);
  // Returns false although the write covers the whole share; in this mode nothing is recorded as
  // written.
  EXPECT_FALSE(r.writers.at(sh(0))->write(0, "data"_b));
  r.writers.at(sh(0))->close();
  // The share exists with its allocated length, and its four bytes read as zeros in place of
  // "data".
  EXPECT_EQ(ss->get_buckets(si('z')).at(sh(0))->read(0, 4), Bytes(4, 0));
  platform::clock::run_until_idle(io);
}

using StorageServerDeathTest = StorageServerTest;

TEST_F(StorageServerDeathTest, AnEntryPointCalledOffTheLoopThreadAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out of release builds";
#else
  // This style starts the child by running the test binary afresh up to the death statement,
  // instead of just forking, which matters because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto ss = make();
  upload(*ss, si('a'), 0, "data");  // the server is this thread's now
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"get_buckets", [&] { ss->get_buckets(si('a')); }},
      {"allocate_buckets",
       [&] { ss->allocate_buckets(si('b'), renew('r'), cancel('c'), share_set({0}), 4); }},
      {"slot_testv_and_readv_and_writev", [&] { write_slot(*ss, si('c'), {}); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // The abort happens in the child process. The server in this process is untouched, so the same
    // calls can be made on it afterwards.
    EXPECT_DEATH(std::thread(call).join(), std::string(name) + " called off its loop thread");
  }
  // From its own thread the same calls go through.
  for (const auto& [name, call] : calls) call();
#endif
}

}  // namespace server_test
}  // namespace orvanta::storage
