// The storage server over a file system that fails: a full disk, failed
// renames and writes, short reads, and a process that stops (or a machine
// that loses power) between any two file operations. Whatever happens, the caller gets a clear
// error, the other shares stay as they were, no half-written share becomes visible and no lease is
// lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "orvanta/storage/common.h"
#include "orvanta/storage/server.h"
#include "orvanta/storage/test_values.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/fileutil.h"
#include "platform/clock/clock.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::storage {
namespace {

using namespace platform::literals;
using namespace testing;
namespace fs = std::filesystem;
using Op = FaultyFileSystem::Op;
using SlotData = std::map<ShareNum, ReadData>;
using ::testing::IsEmpty;

class StorageFaultTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  platform::clock::ManualClock clock{io.get_executor(), 1'700'000'000.0};
  platform::testing::TempDir tmp;
  std::string storedir = (tmp / "storage").string();
  std::shared_ptr<FaultyFileSystem> faulty = std::make_shared<FaultyFileSystem>(posix_filesystem());

  std::shared_ptr<StorageServer> server(FileSystemPtr files) {
    StorageServerOptions o;
    o.disk_stats = util::unknown_disk_stats();
    o.filesystem = std::move(files);
    return StorageServer::create(storedir, nodeid('n'), clock, std::move(o));
  }

  std::string share_path(const StorageIndex& index, int n) const {
    return storedir + "/shares/" + util::storage_index_to_dir(index.view()) + "/" +
           std::to_string(n);
  }
  TestAndWriteResult write_slot(StorageServer& ss, const StorageIndex& index,
                                const TestAndWriteVectorsForShares& tw, char renew_with = 'r') {
    return ss.slot_testv_and_readv_and_writev(
        index, {enabler('w'), renew(renew_with), cancel(renew_with)}, tw, {});
  }
  // Files of the share tree other than the shares and the crawler state.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& f : files_below(fs::path(storedir) / "shares"))
      if (f.find(".undo") != std::string::npos) out.push_back(f);
    return out;
  }
};

TEST_F(StorageFaultTest, AFullDiskInTheMiddleOfAShareWrite) {
  auto ss = server(faulty);
  auto r = ss->allocate_buckets(si('a'), renew('r'), cancel('c'), share_set({0, 1}), 10);
  r.writers.at(sh(1))->write(0, "the other"_b);
  // Three bytes reach the disk, then it is full.
  faulty->fail(Op::write, ENOSPC, r.writers.at(sh(0))->incominghome(), 0, 3);
  try {
    r.writers.at(sh(0))->write(0, "0123456789"_b);
    FAIL() << "the write passed";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOSPC);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("share "));
    EXPECT_EQ(std::string(e.what()).find(storedir), std::string::npos) << e.what();
  }
  // Nothing of the failed write counts as written; the upload goes on.
  EXPECT_EQ(r.writers.at(sh(0))->required_ranges(), util::Spans(0, 10));
  EXPECT_THAT(ss->get_shares(si('a')), IsEmpty());
  EXPECT_TRUE(r.writers.at(sh(0))->write(0, "0123456789"_b));
  r.writers.at(sh(0))->close();
  EXPECT_EQ(ss->get_buckets(si('a')).at(sh(0))->read(0, 10), "0123456789"_b);
  EXPECT_EQ(r.writers.at(sh(1))->required_ranges(), util::Spans(9, 1));
  platform::clock::run_until_idle(io);
}

TEST_F(StorageFaultTest, AFailedRenameAtCloseLeavesTheUploadOpen) {
  auto ss = server(faulty);
  auto r = ss->allocate_buckets(si('b'), renew('r'), cancel('c'), share_set({0}), 4);
  auto& w = r.writers.at(sh(0));
  w->write(0, "data"_b);
  faulty->fail(Op::rename, EIO);
  EXPECT_THROW(w->close(), OSError);
  EXPECT_FALSE(w->closed());
  EXPECT_THAT(ss->get_shares(si('b')), IsEmpty());
  EXPECT_EQ(ss->open_writer_count(), 1u);
  // The client may close again; or, silent, it is aborted in time.
  w->close();
  EXPECT_EQ(ss->get_buckets(si('b')).at(sh(0))->read(0, 4), "data"_b);

  auto idle = ss->allocate_buckets(si('c'), renew('r'), cancel('c'), share_set({0}), 4);
  faulty->fail(Op::rename, EIO);
  EXPECT_THROW(idle.writers.at(sh(0))->close(), OSError);
  clock.advance(BucketWriter::IDLE_TIMEOUT + 1);
  EXPECT_TRUE(idle.writers.at(sh(0))->closed());
  EXPECT_THAT(files_below(fs::path(storedir) / "shares" / "incoming"), IsEmpty());
  platform::clock::run_until_idle(io);
}

TEST_F(StorageFaultTest, AFailedWriteOfAMutableShareLeavesItWhole) {
  // Each write to share 0's files in turn fails: the undo journal's, the
  // share's own, then the new lease's.
  const Bytes new_data(600, 'n');
  for (size_t skip = 0;; ++skip) {
    SCOPED_TRACE(skip);
    fs::remove_all(storedir);
    faulty->heal();
    auto ss = server(faulty);
    write_slot(*ss, si('m'),
               {{sh(0), {{}, {{0, "old data"_b}}, {}}}, {sh(1), {{}, {{0, "neighbour"_b}}, {}}}});
    const std::string zero = share_path(si('m'), 0);
    const Bytes before(platform::testing::read_file(zero));
    const Bytes neighbour(platform::testing::read_file(share_path(si('m'), 1)));
    faulty->fail(Op::write, EIO, zero, skip);
    // Longer than the container: the extra-lease area moves, the length grows.
    try {
      write_slot(*ss, si('m'), {{sh(0), {{}, {{0, new_data}}, {}}}}, 'R');
    } catch (const OSError& e) {
      EXPECT_EQ(e.error_number(), EIO);
      // The data change is whole or absent; the lease that failed is not there.
      const Bytes got = ss->slot_readv(si('m'), share_list({0}), {{0, 600}}).at(sh(0)).at(0);
      EXPECT_TRUE(got == "old data"_b || got == new_data) << got.size();
      if (got == "old data"_b) {
        EXPECT_EQ(Bytes(platform::testing::read_file(zero)), before);
      }
      EXPECT_EQ(MutableShareFile(zero).get_leases().size(), 1u);
      EXPECT_EQ(Bytes(platform::testing::read_file(share_path(si('m'), 1))), neighbour);
      EXPECT_THAT(leftovers(), IsEmpty());
      continue;
    }
    // The rule was never reached: every write of the change has been tried.
    EXPECT_GT(skip, 2u);
    EXPECT_EQ(ss->slot_readv(si('m'), share_list({0}), {{0, 600}}),
              (SlotData{{sh(0), {new_data}}}));
    EXPECT_EQ(MutableShareFile(zero).get_leases().size(), 2u);
    break;
  }
}

TEST_F(StorageFaultTest, AShareIsLookedAtForAnUndoJournalOnceUnlessACommitLeftOne) {
  auto ss = server(faulty);
  auto r = ss->allocate_buckets(si('j'), renew('r'), cancel('c'), share_set({0}), 10);
  r.writers.at(sh(0))->write(0, "0123456789"_b);
  r.writers.at(sh(0))->close();
  auto reader = ss->get_buckets(si('j')).at(sh(0));
  // A look for the journal would fail now: the reads do not look again.
  faulty->fail(Op::stat, EIO, ".undo");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reader->read(2, 3), "234"_b);
  faulty->heal();

  // A commit whose write and undo both fail leaves its journal: the next
  // opening of the share looks again and puts it back.
  const std::string path = share_path(si('m'), 0);
  write_slot(*ss, si('m'), {{sh(0), {{}, {{0, Bytes(5000, 'o')}}, {}}}});
  MutableShareFile slot(path, faulty);
  EXPECT_EQ(slot.readv({{0, 3}}), (ReadData{"ooo"_b}));
  // The journal's write passes (each rule counts it), the share's is cut
  // short, the undo's fails.
  faulty->fail(Op::write, EIO, path, 1, 100);
  faulty->fail(Op::write, EIO, path, 1);
  EXPECT_THROW(slot.writev({{0, Bytes(5000, 'n')}}, std::nullopt), OSError);
  faulty->heal();
  EXPECT_EQ(slot.readv({{0, 5000}}), (ReadData{Bytes(5000, 'o')}));
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(StorageFaultTest, AShortHeaderReadIsAClearErrorForThatShareOnly) {
  auto ss = server(faulty);
  write_slot(*ss, si('h'),
             {{sh(0), {{}, {{0, "zero"_b}}, {}}}, {sh(1), {{}, {{0, "one!"_b}}, {}}}});
  const std::string one = share_path(si('h'), 1);
  faulty->short_read(one, 40);
  try {
    write_slot(*ss, si('h'),
               {{sh(0), {{}, {{0, "ZERO"_b}}, {}}}, {sh(1), {{}, {{0, "ONE!"_b}}, {}}}});
    FAIL() << "the write passed";
  } catch (const UnknownMutableContainerVersionError& e) {
    EXPECT_EQ(std::string(e.what()), share_text(si('h'), sh(1)) + " is damaged");
  }
  // Nothing was written; the share itself was never damaged.
  EXPECT_EQ(ss->slot_readv(si('h'), {}, {{0, 4}}),
            (SlotData{{sh(0), {"zero"_b}}, {sh(1), {"one!"_b}}}));
}

// --- stops between any two operations ---------------------------------------------

// What a stop leaves: a process that stops leaves the disk as its last
// operation did; a machine that loses power keeps (in memory) only what a
// sync made durable, so a missing sync shows.
enum class Stop { process, power_loss };

class StorageStopTest : public StorageFaultTest, public ::testing::WithParamInterface<Stop> {
 protected:
  // A server on fresh files, its directories durable, behind a machine
  // that stops where stop_after() says.
  std::shared_ptr<StorageServer> fresh_server() {
    if (GetParam() == Stop::process) {
      fs::remove_all(storedir);
      disk = posix_filesystem();
    } else {
      disk = std::make_shared<platform::sys::MemoryFileSystem>();
    }
    machine = std::make_shared<FaultyFileSystem>(disk);
    auto ss = server(machine);
    if (auto memory = std::dynamic_pointer_cast<platform::sys::MemoryFileSystem>(disk))
      memory->sync_all();
    return ss;
  }
  void stop_after(size_t n) {
    if (GetParam() == Stop::process) {
      machine->stop_after(n);
    } else {
      machine->lose_power_after(n);
    }
  }
  // Whether the stop came (else the run ended first, and the stop comes
  // after it).
  bool stopped(size_t n) const { return machine->operations() > n; }
  // After the stop, the old server gone: a fresh server on what is left.
  std::shared_ptr<StorageServer> restarted() {
    platform::clock::run_until_idle(io);
    machine->power_back();
    return server(disk);
  }
  // The files below `dir` on the run's disk, relative to it.
  std::vector<std::string> files_in(const std::string& dir) const {
    std::vector<std::string> out;
    for (const std::string& name : disk->list(dir)) {
      if (!disk->stat(dir + "/" + name)->is_dir) {
        out.push_back(name);
        continue;
      }
      for (const std::string& below : files_in(dir + "/" + name)) out.push_back(name + "/" + below);
    }
    return out;
  }
  std::vector<std::string> journals() const {
    std::vector<std::string> out;
    for (const auto& f : files_in(storedir + "/shares"))
      if (f.find(".undo") != std::string::npos) out.push_back(f);
    return out;
  }

  FileSystemPtr disk;
  std::shared_ptr<FaultyFileSystem> machine;
};

INSTANTIATE_TEST_SUITE_P(ProcessAndPower, StorageStopTest,
                         ::testing::Values(Stop::process, Stop::power_loss), [](const auto& info) {
                           return info.param == Stop::process ? "ProcessStops" : "PowerIsLost";
                         });

// An upload stopped anywhere, in its allocation, its write or its close
// (either kind), leaves the whole share or none; a share reported closed is
// there.
TEST_P(StorageStopTest, AStopAtAnyPointOfAnUploadShowsTheWholeShareOrNone) {
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "a close that waits on the server's syncs" : "a close");
    for (size_t stop = 0;; ++stop) {
      SCOPED_TRACE(stop);
      auto ss = fresh_server();
      stop_after(stop);
      bool closed = true;
      try {
        auto r = ss->allocate_buckets(si('s'), renew('r'), cancel('c'), share_set({0}), 6);
        const auto& w = r.writers.at(sh(0));
        w->write(0, "stored"_b);
        if (!batched) {
          w->close();
        } else {
          std::optional<std::exception_ptr> outcome;
          boost::asio::co_spawn(io, w->close(ss->syncs()),
                                [&](std::exception_ptr e) { outcome = e; });
          platform::clock::run_until_idle(io);
          ASSERT_TRUE(outcome);
          if (*outcome) std::rethrow_exception(*outcome);
        }
      } catch (const OSError&) {
        closed = false;
      }
      const bool came = stopped(stop);
      ss.reset();

      auto after = restarted();
      auto readers = after->get_buckets(si('s'));
      if (readers.empty()) {
        EXPECT_FALSE(closed);
      } else {
        EXPECT_EQ(readers.at(sh(0))->read(0, 100), "stored"_b);
        EXPECT_EQ(ShareFile(share_path(si('s'), 0), disk).get_leases().size(), 1u);
      }
      EXPECT_THAT(files_in(storedir + "/shares/incoming"), IsEmpty());
      platform::clock::run_until_idle(io);
      if (!came) {
        EXPECT_TRUE(closed);
        EXPECT_EQ(readers.size(), 1u);
        break;
      }
    }
  }
}

// A test-and-set write stopped anywhere leaves each share's data old or new
// (new once the write was reported applied), and every lease it had.
TEST_P(StorageStopTest, AStopAtAnyPointOfATestAndSetLosesNoDataAndNoLease) {
  const Bytes old_data(20, 'o'), new_data(700, 'N');
  for (size_t stop = 0;; ++stop) {
    SCOPED_TRACE(stop);
    auto ss = fresh_server();
    // Share 0 has five leases, so its extra-lease area holds one.
    write_slot(*ss, si('t'), {{sh(0), {{}, {{0, old_data}}, {}}}});
    for (char c : std::string("abcd")) write_slot(*ss, si('t'), {{sh(0), {}}}, c);
    stop_after(stop);
    bool applied = true;
    try {
      // Share 0 grows past its container and gets a new lease; share 1 is new.
      write_slot(*ss, si('t'),
                 {{sh(0), {{{0, 20, "eq"_b, old_data}}, {{0, new_data}}, {}}},
                  {sh(1), {{}, {{0, "new share"_b}}, {}}}},
                 'z');
    } catch (const OSError&) {
      applied = false;
    }
    const bool came = stopped(stop);
    ss.reset();

    auto after = restarted();
    SlotData data = after->slot_readv(si('t'), {}, {{0, 700}});
    ASSERT_TRUE(data.contains(sh(0)));
    const Bytes& zero = data.at(sh(0)).at(0);
    EXPECT_TRUE(zero == old_data || zero == new_data) << zero.size() << " bytes";
    if (applied) {
      EXPECT_EQ(zero, new_data);
    }
    MutableShareFile share0(share_path(si('t'), 0), disk);
    const size_t leases = share0.get_leases().size();
    EXPECT_TRUE(leases == 5 || (leases == 6 && zero == new_data)) << leases;
    for (char c : std::string("rabcd")) {
      bool held = false;
      for (const auto& l : share0.get_leases()) held = held || l.is_renew_secret(renew(c));
      EXPECT_TRUE(held) << c;
    }
    if (data.contains(sh(1))) {
      EXPECT_EQ(data.at(sh(1)).at(0), "new share"_b);
      EXPECT_EQ(MutableShareFile(share_path(si('t'), 1), disk).get_leases().size(), 1u);
    }
    EXPECT_THAT(journals(), IsEmpty());
    if (!came) {
      EXPECT_TRUE(applied);
      EXPECT_EQ(zero, new_data);
      EXPECT_EQ(leases, 6u);
      EXPECT_TRUE(data.contains(sh(1)));
      break;
    }
  }
}

}  // namespace
}  // namespace orvanta::storage
