// The SFTP file handles against file nodes whose reads the tests drive:
// content merged from the download and the client's writes, truncation,
// failures, commits at close, and the attribute and error conventions.
#include "orvanta/frontends/sftp_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <random>

#include "orvanta/dirnode_test_support.h"
#include "orvanta/errors.h"
#include "orvanta/mutable/common.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/util/log.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/thrown.h"

// GCC 12 takes the coroutine frames of the lambdas below for mismatched
// new/delete pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::frontends {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using dirnode_testing::FakeFile;
using dirnode_testing::Fixture;
using platform::testing::TempDir;
using platform::testing::thrown_text;

// The bytes are lower-case letters drawn from a generator seeded with `seed`, so the same
// arguments give the same content again. NewFileIsUploadedAndLinkedAtClose relies on this when it
// calls pattern(300, 9) once to write and once more to compare.
Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n, 0);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) b.set(i, static_cast<uint8_t>('a' + rng() % 26));
  return b;
}

// A read whose data the test hands over: deliver(), finish(), fail().
class DrivenRead : public IProducer {
 public:
  // `size` is what the nodes report as the file's length. It is separate from the content handed
  // to deliver(), so callers must keep the two equal themselves.
  explicit DrivenRead(uint64_t size) : size_(size) {}

  void pauseProducing() override {}
  // The count goes up when the consumer asks for more, but nothing is written in answer, because
  // data moves only when the test calls deliver().
  void resumeProducing() override { ++resumes; }
  // Ends the read, as a real producer does.
  void stopProducing() override {
    stopped = true;
    // The guard leaves the first outcome in place: after finish(), fail() or an earlier stop,
    // another stop changes nothing but the flag.
    if (!end_.fired()) end_.fire_error(std::make_exception_ptr(DownloadStopped("stopped")));
  }

  // The coroutine stays suspended from registration until finish(), fail() or stopProducing()
  // fires end_, and deliver() may be called only in that span. `self` is a second owner of this
  // object, handed to the consumer as its producer, because the consumer takes a shared pointer.
  awaitable<ConsumerPtr> run(ConsumerPtr consumer, std::shared_ptr<IProducer> self) {
    ++reads;
    consumer_ = consumer;
    // The `true` declares a producer that pushes by itself, in contrast to OneBytePuller below,
    // which is registered with `false` and writes once per request.
    consumer->registerProducer(std::move(self), true);
    std::exception_ptr failure;
    try {
      co_await end_.when_fired();
    } catch (...) {
      // The failure is kept rather than rethrown here, so that a finished, a failed and a stopped
      // read all unregister and drop the consumer before the result goes on to the caller.
      failure = std::current_exception();
    }
    consumer->unregisterProducer();
    // Dropping the reference makes active() false and breaks the ring in which the driver holds
    // the consumer while the consumer may hold the driver.
    consumer_.reset();
    if (failure) std::rethrow_exception(failure);
    co_return consumer;
  }

  // The next `n` bytes of `content`.
  void deliver(const Bytes& content, uint64_t n) {
    // The clamp lets callers ask for more than is left: with 40 of 100 bytes sent, deliver(stored,
    // 100) writes 60. The subtraction can't wrap as long as each call passes the same content,
    // since `sent` then stops at its size.
    n = std::min<uint64_t>(n, content.size() - sent);
    // consumer_ is null before run() has started and after it has ended, so the loop must have
    // carried the download into run() before the first delivery.
    consumer_->write(content.view().substr(sent, n));
    sent += n;
  }
  void finish() { end_.fire(); }
  void fail(std::string why) {
    end_.fire_error(std::make_exception_ptr(NotEnoughSharesError(why)));
  }
  bool active() const { return consumer_ != nullptr; }
  uint64_t size() const { return size_; }

  int reads = 0;
  int resumes = 0;
  bool stopped = false;
  uint64_t sent = 0;

 private:
  uint64_t size_;
  ConsumerPtr consumer_;
  // Fired once per driver, with or without an error. A driver therefore serves one download, and a
  // second run() after the end would finish at once.
  util::OneShot<void> end_;
};

// A file version that passes each read on to the shared driver, so the test holds the same
// DrivenRead through the node that the code under test reaches through the version.
class DrivenVersion final : public IReadable {
 public:
  DrivenVersion(std::shared_ptr<DrivenRead> driver, bool is_mutable)
      : driver_(std::move(driver)), mutable_(is_mutable) {}
  bool is_readonly() const override { return !mutable_; }
  bool is_mutable() const override { return mutable_; }
  std::optional<StorageIndex> get_storage_index() const override { return std::nullopt; }
  std::optional<uint64_t> get_size() const override { return driver_->size(); }
  // This is a plain function and not a coroutine, so the exception leaves the call itself and
  // doesn't wait for an await.
  awaitable<Bytes> download_to_data() override { throw NotImplementedError("not driven"); }
  // Offset and length are ignored: the driver sends the content from its first byte whatever range
  // was asked for, so it fits callers that read the whole file.
  awaitable<ConsumerPtr> read(ConsumerPtr consumer, uint64_t, std::optional<uint64_t>) override {
    return driver_->run(std::move(consumer), driver_);
  }

 private:
  std::shared_ptr<DrivenRead> driver_;
  bool mutable_;
};

// An immutable file of the store whose best version the test drives.
class DrivenImmutable final : public FakeFile<IImmutableFileNode> {
 public:
  DrivenImmutable(std::shared_ptr<dirnode_testing::Store> store, URIPtr cap, uint64_t size)
      : FakeFile(std::move(store), std::move(cap)),
        driver(std::make_shared<DrivenRead>(size)),
        version_(std::make_shared<DrivenVersion>(driver, false)) {}
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  std::optional<uint64_t> get_size() const override { return driver->size(); }
  awaitable<ReadablePtr> get_best_readable_version() override { co_return version_; }
  // Whole-file downloads go to the base class's download_best_version() and don't touch the
  // driver, so they need no deliver() to complete.
  awaitable<Bytes> download_to_data() override { co_return co_await download_best_version(); }
  awaitable<ConsumerPtr> read(ConsumerPtr c, uint64_t o, std::optional<uint64_t> s) override {
    return version_->read(std::move(c), o, s);
  }
  std::shared_ptr<DrivenRead> driver;

 private:
  ReadablePtr version_;
};

// A writeable mutable file of the store whose reads the test drives and
// whose overwrite replaces its stored content.
class DrivenMutable final : public dirnode_testing::FakeMutableFile {
 public:
  DrivenMutable(std::shared_ptr<dirnode_testing::Store> store, URIPtr cap, uint64_t size)
      : FakeMutableFile(std::move(store), std::move(cap)),
        driver(std::make_shared<DrivenRead>(size)),
        version_(std::make_shared<DrivenVersion>(driver, true)) {}
  // The size comes from the driver and stays what the constructor was given, even after
  // overwrite() has stored content of another length.
  std::optional<uint64_t> get_size() const override { return driver->size(); }
  awaitable<ReadablePtr> get_best_readable_version() override { co_return version_; }
  awaitable<void> overwrite(std::shared_ptr<IMutableUploadable> contents) override {
    Bytes data;
    // The uploadable returns its data as a sequence of pieces, so they are joined before the
    // stored bytes are replaced in one assignment.
    for (const Bytes& piece : contents->read(contents->get_size())) data += piece;
    // The new content goes under the storage index of the existing cap. The file keeps its
    // identity, and the directory needs no new link to show the change.
    store_->contents[*cap_->get_storage_index()] = data;
    ++overwrites;
    co_return;
  }

  std::shared_ptr<DrivenRead> driver;
  int overwrites = 0;

 private:
  ReadablePtr version_;
};

// A directory holding "old", an immutable file of `stored`, opened through
// handles whose download the test drives.
struct HandleFixture : Fixture {
  TempDir tmp;
  Bytes stored;
  // Built by the fixture base, which is complete before the members are initialised; the
  // constructor body then links `file` into it.
  std::shared_ptr<DirectoryNode> dir = new_directory();
  std::shared_ptr<DrivenImmutable> file;

  // The content is stored first to obtain a real cap, then a driven node is wrapped round that cap
  // and linked. The mtime of 1234 is the value the attribute and truncation tests look for later.
  explicit HandleFixture(Bytes content = pattern(10, 1)) : stored(std::move(content)) {
    URIPtr cap = maker.put_immutable(stored);
    file = std::make_shared<DrivenImmutable>(store, cap, stored.size());
    run(dir->set_node("old", file, Metadata{{"mtime", 1234}}));
  }
  // A test may end with the download still pending. Stopping it and running the loop lets the
  // suspended coroutines finish while the directory, file and temporary directory they use still
  // exist.
  ~HandleFixture() {
    if (file->driver->active()) file->driver->stopProducing();
    loop.run();
  }

  // Without a node, the name "old" gets the driven file, while another name is opened with a null
  // node, as an entry that has no content yet. h->open() returns nothing to wait for, and work
  // issued on the handle afterwards queues behind it.
  std::shared_ptr<GeneralSFTPFile> open(uint32_t flags, std::string name = "old",
                                        std::shared_ptr<IFileNode> node = nullptr) {
    auto h = GeneralSFTPFile::make(to_bytes("/" + name), flags, nullptr, "convergence"_b,
                                   loop.clock, tmp.str());
    if (!node && name == "old") node = file;
    h->open(dir, name, node, Metadata{{"mtime", 1234}});
    return h;
  }

  // Opens the stored file and lets its download bring its first `n` bytes.
  std::shared_ptr<GeneralSFTPFile> open_downloaded(uint32_t flags, uint64_t n) {
    auto h = open(flags);
    // Running the loop first gives the handle's download the chance to reach DrivenRead::run(),
    // which sets the consumer that deliver() writes to.
    loop.run();
    file->driver->deliver(stored, n);
    loop.run();
    return h;
  }

  // Delivers the rest of the stored content and ends the read.
  void download_all() {
    // Asking for the full size is right after a partial delivery too, because deliver() cuts the
    // request down to what is left.
    file->driver->deliver(stored, stored.size());
    file->driver->finish();
    loop.run();
  }

  // The content is looked up through the directory and not through the handle, so it shows what a
  // close has committed. The child must be a file, since the cast result is used unchecked.
  Bytes linked(const std::string& name) {
    NodePtr n = run(dir->get(name));
    return run(std::dynamic_pointer_cast<IFileNode>(n)->download_best_version());
  }

  // The tests check the outcome straight after this call, with no loop.run() between: work that
  // can complete has done so by then, and `done` stays false for work that waits on the driver.
  template <typename T>
  std::shared_ptr<util::testing::Outcome<T>> start(awaitable<T> op) {
    return loop.spawn(std::move(op));
  }
};

// The metadata linked with a child.
Metadata run_metadata(HandleFixture& f, const std::string& name) {
  return f.run(f.dir->get_metadata_for(name));
}

// `e` must not be null, because rethrowing a null exception pointer is undefined. Tests that can't
// be sure of an error assert it first.
uint32_t status_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const SFTPError& s) {
    return s.code();
  } catch (...) {
    // A value none of the expected codes has, so an exception of another type shows up as a failed
    // comparison instead of escaping from the test.
    return 999;
  }
}

// --- the consumer ----------------------------------------------------------------------

struct ConsumerFixture {
  util::testing::Loop loop;
  TempDir tmp;
  Bytes stored;
  std::shared_ptr<OverwriteableFileConsumer> c;
  std::shared_ptr<DrivenRead> driver;
  std::shared_ptr<util::testing::Outcome<ConsumerPtr>> download;

  explicit ConsumerFixture(Bytes content)
      : stored(std::move(content)),
        c(std::make_shared<OverwriteableFileConsumer>(stored.size(), loop.io.get_executor(),
                                                      tmp.str())),
        driver(std::make_shared<DrivenRead>(stored.size())) {
    // Started in the body, once all members exist. The driver is passed twice over: as the object
    // whose run() executes and as the producer the consumer registers.
    download = loop.spawn(driver->run(c, driver));
  }
  // close() comes first and already asks the producer to stop, but the driver stays active until
  // the loop resumes run(). The second stop is then harmless, and the final loop.run() lets the
  // coroutine finish before the members go.
  ~ConsumerFixture() {
    c->close();
    if (driver->active()) driver->stopProducing();
    loop.run();
  }
  void deliver(uint64_t n) {
    driver->deliver(stored, n);
    loop.run();
  }
  Bytes contents() {
    // The read covers the current size, which writes and truncations may have moved away from the
    // downloaded size, so gaps and added zeros are compared as well.
    auto r = loop.spawn(c->read(0, c->get_current_size()));
    EXPECT_TRUE(r->ok()) << r->text();
    // A failed read has been reported by the line above; empty bytes let the caller's comparison
    // go on without touching a missing value.
    return r->ok() ? *r->value : Bytes();
  }
};

// What the model of the file holds after a write.
void apply_write(Bytes& model, uint64_t offset, BytesView data) {
  if (model.size() < offset + data.size()) model.resize(offset + data.size(), 0);
  for (size_t i = 0; i < data.size(); ++i) model.set(offset + i, data[i]);
}

// The front is the number of bytes downloaded before the writes start; the cases place writes on
// each side of it and past the stored size of 100.
struct RegionCase {
  const char* name;
  uint64_t delivered_before;
  std::vector<std::pair<uint64_t, uint64_t>> writes;  // (offset, length)
};

TEST(OverwriteableFileConsumer, WrittenRegionsSurviveTheDownload) {
  // The cases differ in what the download must skip later. In "across the front", 40 to 59 is
  // written with the front at 50, so bytes 50 to 59 must be dropped when they arrive. In "beyond
  // the end", 95 to 119 is written, which protects the last 5 downloaded bytes and grows the file
  // to 120.
  const RegionCase cases[] = {
      {"behind the front", 50, {{10, 10}}},
      {"across the front", 50, {{40, 20}}},
      {"joining the front", 50, {{50, 10}}},
      {"beyond the front", 50, {{70, 10}}},
      {"beyond the end", 50, {{95, 25}}},
      {"overlapping regions", 0, {{60, 10}, {65, 25}}},
      {"one region inside another", 0, {{0, 100}, {10, 10}}},
      {"regions that touch", 20, {{30, 10}, {40, 10}, {20, 10}}},
      {"gap past the end", 30, {{150, 5}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConsumerFixture f(pattern(100, 2));
    // For the cases with a front of 0 this sends an empty piece, so the consumer has to accept a
    // write of no bytes.
    f.deliver(tc.delivered_before);
    Bytes model = f.stored;
    uint32_t seed = 10;
    for (auto [offset, length] : tc.writes) {
      // Upper-case fill can't be confused with the lower-case stored pattern, and the letter moves
      // on with each write ('K', then 'L'), so overlapping regions show which write came last.
      Bytes data = Bytes(length, static_cast<uint8_t>('A' + seed % 26));
      ++seed;
      f.c->overwrite(offset, data);
      apply_write(model, offset, data);
    }
    // The rest arrives in small pieces that end inside and between regions.
    while (f.driver->sent < f.stored.size()) f.deliver(7);
    // The driver has sent its bytes but finish() was not called, so the consumer must have
    // recognised the end by counting up to the download size.
    EXPECT_TRUE(f.c->done_status().has_value());
    EXPECT_EQ(f.c->get_current_size(), model.size());
    EXPECT_EQ(f.contents(), model);
  }
}

TEST(OverwriteableFileConsumer, ReadsWaitForTheBytesTheyNeed) {
  ConsumerFixture f(pattern(100, 3));
  // With the front at 10, the read of 0 to 9 can be answered, while the one of 20 to 29 needs the
  // front to reach 30.
  f.deliver(10);
  auto early = f.loop.spawn(f.c->read(0, 10));
  auto later = f.loop.spawn(f.c->read(20, 10));
  ASSERT_TRUE(early->ok());
  EXPECT_EQ(*early->value, f.stored.substr(0, 10));
  EXPECT_FALSE(later->done);
  // This brings the front to 29, one byte short of what the waiting read needs; the single byte
  // after it completes the range.
  f.deliver(19);
  EXPECT_FALSE(later->done);
  f.deliver(1);
  ASSERT_TRUE(later->ok());
  EXPECT_EQ(*later->value, f.stored.substr(20, 10));

  // A region written at the front lets reads inside it go ahead.
  f.c->overwrite(30, "written"_b);
  auto inside = f.loop.spawn(f.c->read(30, 7));
  ASSERT_TRUE(inside->ok());
  EXPECT_EQ(*inside->value, "written"_b);

  // The file is 100 bytes long, so offset 100 is the first one outside it. The read is refused at
  // once instead of waiting for bytes that can't come.
  auto past = f.loop.spawn(f.c->read(100, 1));
  EXPECT_EQ(thrown_text(past->error), "read past end of file");
}

struct TruncateCase {
  const char* name;
  uint64_t size;
  // True when the new size is no larger than the 40 bytes already there, since nothing more of the
  // download can then matter.
  bool done_at_once;  // the new size ends the download
};

TEST(OverwriteableFileConsumer, TruncationBelowAndAboveBothSizes) {
  // 40 of 100 bytes downloaded, then the size changes.
  const TruncateCase cases[] = {
      {"below downloaded", 25, true},
      {"at downloaded", 40, true},
      {"between downloaded and the size", 70, false},
      {"above the size", 130, false},
      {"to zero", 0, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConsumerFixture f(pattern(100, 4));
    f.deliver(40);
    // At 70 the download still has 30 useful bytes to bring, and those from 70 on must be dropped.
    // At 130 the download still ends at 100, and the bytes from 100 to 129 are zeros.
    f.c->set_current_size(tc.size);
    EXPECT_EQ(f.c->get_current_size(), tc.size);
    EXPECT_EQ(f.c->done_status().has_value(), tc.done_at_once);
    if (tc.done_at_once) {
      EXPECT_EQ(f.c->done_status()->text, "size changed");
    }
    while (f.driver->sent < f.stored.size()) f.deliver(13);
    Bytes model = f.stored;
    model.resize(tc.size, 0);
    // With no bytes left even offset 0 lies at the end, so a refusal is checked in place of the
    // content.
    if (tc.size == 0) {
      auto r = f.loop.spawn(f.c->read(0, 1));
      EXPECT_EQ(thrown_text(r->error), "read past end of file");
    } else {
      EXPECT_EQ(f.contents(), model);
    }
  }
}

TEST(OverwriteableFileConsumer, AFailedDownloadFailsWaitingAndLaterReads) {
  ConsumerFixture f(pattern(100, 5));
  f.deliver(30);
  // Bytes 20 to 59 are wanted and 30 have arrived, so the read depends on data that the failure
  // will keep from coming.
  auto waiting = f.loop.spawn(f.c->read(20, 40));
  EXPECT_FALSE(waiting->done);
  f.driver->fail("lost the servers");
  f.loop.run();
  // The read of the file node delivers its failure; the handle's download
  // ends the consumer with it.
  ASSERT_TRUE(f.download->done && f.download->error);
  f.c->download_done({"", f.download->error});
  f.loop.run();
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(thrown_text(waiting->error), "lost the servers");
  // Bytes 0 to 4 had arrived before the failure, yet the read is refused too: once the download
  // has failed, the consumer gives out no content.
  auto later = f.loop.spawn(f.c->read(0, 5));
  EXPECT_EQ(thrown_text(later->error), "lost the servers");
  // Only the first end counts.
  f.c->download_done({"download finished", nullptr});
  EXPECT_TRUE(f.c->done_status()->failure);
}

TEST(OverwriteableFileConsumer, ClosedConsumerRefusesAndEndsTheDownload) {
  ConsumerFixture f(pattern(100, 6));
  auto waiting = f.loop.spawn(f.c->when_done());
  EXPECT_FALSE(waiting->done);
  // The producer is stopped inside the call, which is why `stopped` can be checked before the loop
  // runs. The task waiting in when_done() needs a turn of the loop to see the same status.
  auto status = f.c->close();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->text, "closed");
  EXPECT_TRUE(f.driver->stopped);
  f.loop.run();
  ASSERT_TRUE(waiting->ok());
  EXPECT_EQ(waiting->value->text, "closed");
  try {
    f.c->overwrite(0, "x"_b);
    ADD_FAILURE() << "no refusal";
  } catch (const SFTPError& e) {
    EXPECT_EQ(e.code(), FX_BAD_MESSAGE);
    EXPECT_STREQ(e.what(), "cannot write to a closed file handle");
  }
  auto r = f.loop.spawn(f.c->read(0, 1));
  EXPECT_EQ(status_of(r->error), FX_BAD_MESSAGE);
  EXPECT_EQ(thrown_text(r->error), "cannot read from a closed file handle");
  f.c->write("late data"_b);  // ignored once closed
}

// Writes one byte of its data each time it is asked.
class OneBytePuller : public IProducer {
 public:
  // The consumer is held by reference and must outlive the calls to resumeProducing(), whereas the
  // consumer receives the puller as a shared pointer.
  OneBytePuller(IConsumer& consumer, Bytes data) : consumer_(consumer), data_(std::move(data)) {}
  void pauseProducing() override {}
  void resumeProducing() override {
    ++resumes;
    if (at < data_.size()) consumer_.write(data_.view().substr(at++, 1));
  }
  void stopProducing() override {}
  int resumes = 0;
  size_t at = 0;

 private:
  IConsumer& consumer_;
  Bytes data_;
};

TEST(OverwriteableFileConsumer, PullingProducerIsAskedUntilDoneAndASecondIsRefused) {
  util::testing::Loop loop;
  TempDir tmp;
  auto c = std::make_shared<OverwriteableFileConsumer>(5, loop.io.get_executor(), tmp.str());
  auto p = std::make_shared<OneBytePuller>(*c, "abcde"_b);
  c->registerProducer(p, false);
  EXPECT_EQ(p->resumes, 0);  // asked on later turns, not inside the call
  loop.run();
  // Five bytes take five requests; the consumer has reached its download size with the fifth and
  // asks no more.
  EXPECT_EQ(p->resumes, 5);
  EXPECT_EQ(c->done_status()->text, "reached download size");
  // The first producer was not unregistered, so a second one is refused even though the download
  // is complete.
  EXPECT_THROW(c->registerProducer(p, true), AssertionError);
  auto r = loop.spawn(c->read(0, 5));
  ASSERT_TRUE(r->ok());
  EXPECT_EQ(*r->value, "abcde"_b);
}

// Random writes, truncations and download chunks against a plain byte array.
TEST(OverwriteableFileConsumer, MatchesAByteArrayUnderRandomOperations) {
  // Each seed fixes the content, the operations and their order, and the trace names it, so a
  // failing run can be repeated by itself.
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    ConsumerFixture f(pattern(200 + rng() % 200, seed));
    Bytes model = f.stored;
    for (int step = 0; step < 30; ++step) {
      // Two of the four values write, one resizes and one delivers, so writes and truncations land
      // on either side of a moving front.
      switch (rng() % 4) {
        case 0:
        case 1: {
          // The added 40 allows offsets past the end, which leave gaps, and keeps the modulus
          // above zero when the model has been cut to nothing.
          uint64_t offset = rng() % (model.size() + 40);
          // With fewer than 100 steps per seed, seed * 100 + step differs for each write, so stale
          // bytes from an earlier write are very unlikely to match.
          Bytes data = pattern(1 + rng() % 60, seed * 100 + step);
          f.c->overwrite(offset, data);
          if (offset > model.size()) model.resize(offset, 0);
          apply_write(model, offset, data);
          break;
        }
        case 2: {
          uint64_t size = rng() % (model.size() + 60);
          f.c->set_current_size(size);
          model.resize(size, 0);
          break;
        }
        default:
          if (f.driver->active()) f.deliver(1 + rng() % 80);
      }
      // The size must follow each operation at once, whatever part of the download is still to
      // come; the content is compared after the rest has arrived.
      ASSERT_EQ(f.c->get_current_size(), model.size());
    }
    while (f.driver->sent < f.stored.size()) f.deliver(50);
    // An empty file has no bytes to compare, and its size has been checked in the last step
    // already.
    if (model.empty()) continue;
    EXPECT_EQ(f.contents(), model);
  }
}

// Content that starts empty has its key hashed while it is written in
// order; any other change ends that, and the key never covers other bytes.
TEST(OverwriteableFileConsumer, AKeyIsHashedOnlyWhileTheContentIsWrittenInOrder) {
  // The next multiple of 3 above 64 is 66, which is the segment size the key is expected to carry
  // and the one fed to the reference hash.
  const immutable::KeyEncoding encoding{3, 10, 64};
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    util::testing::Loop loop;
    TempDir tmp;
    // A download size of 0 means that the content starts empty and complete. The hasher is
    // attached before the first write, so no byte can be missed.
    auto c = std::make_shared<OverwriteableFileConsumer>(0, loop.io.get_executor(), tmp.str());
    c->hash_in_order(immutable::ConvergentKeyHasher(encoding, "secret"_b));
    Bytes model;
    bool in_order = true;
    for (int step = 0; step < 12; ++step) {
      // Of 20 values, 0 to 15 append, 16 writes anywhere, 17 and 18 set a size and 19 repeats the
      // current size. So 17 in 20 steps keep the order, and 0.85 to the power of 12 leaves about
      // one seed in seven with a key; both outcomes get exercised.
      const uint32_t op = rng() % 20;
      if (op < 17) {
        // Mostly the next bytes at the end; now and then anywhere.
        Bytes data = pattern(rng() % 70, seed * 100 + step);
        uint64_t offset = op < 16 ? model.size() : rng() % (model.size() + 20);
        // A random offset may happen to equal the size, and that still counts as in order. An
        // empty write elsewhere counts as out of order, since the test looks at the offset and not
        // at the length.
        if (offset != model.size()) in_order = false;
        c->overwrite(offset, data);
        if (offset > model.size()) model.resize(offset, 0);
        apply_write(model, offset, data);
      } else if (op < 19) {
        uint64_t size = rng() % (model.size() + 30);
        if (size != model.size()) in_order = false;
        c->set_current_size(size);
        model.resize(size, 0);
      } else {
        c->set_current_size(model.size());  // the same size changes nothing
      }
    }
    std::optional<immutable::PrecomputedKey> key = c->content_key();
    // Checked in both directions: a key must be there when the order was kept and must be absent
    // when it was broken, even if the resulting bytes happen to be the same.
    ASSERT_EQ(key.has_value(), in_order);
    if (key) {
      EXPECT_EQ(key->size, model.size());
      EXPECT_EQ(key->segment_size, 66u);
      // The reference hashes the finished model in one go, so a key built up piece by piece must
      // not depend on how the writes were divided.
      EXPECT_EQ(key->key, util::convergence_hash(3, 10, 66, model, "secret"_b));
    }
    c->close();
  }
  // Content with a download to come is never hashed.
  ConsumerFixture f(pattern(50, 3));
  f.c->hash_in_order(immutable::ConvergentKeyHasher(encoding, "secret"_b));
  // The write starts exactly at the end of the 50-byte file, so its position alone would pass as
  // in order; it is the outstanding download that rules the key out.
  f.c->overwrite(50, "more"_b);
  EXPECT_FALSE(f.c->content_key());
}

TEST(OverwriteableFileConsumer, TheTemporaryFileHoldsNoPlaintext) {
  util::testing::Loop loop;
  TempDir tmp;
  auto c = std::make_shared<OverwriteableFileConsumer>(0, loop.io.get_executor(), tmp.str());
  Bytes secret;
  while (secret.size() < 8192) secret += "the plaintext of a very secret file; "_b;
  c->overwrite(0, secret);
  std::string disk;
  // The file is found through the process's open descriptors, which on Linux works even for a file
  // whose name has been removed from its directory.
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    // Errors are collected and not thrown, because a descriptor listed by the iteration may be
    // gone by the time its link is read.
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(tmp.str() + "/"))
      disk = platform::testing::read_file(e.path());
  }
  // Shows that the file was found and holds the full length. Without this, an empty `disk` would
  // pass the search below without proving anything.
  ASSERT_EQ(disk.size(), secret.size());
  // The content is cut into 16-byte blocks and each is searched for at all positions on disk, so a
  // block stored unchanged at another offset would be noticed too.
  for (size_t at = 0; at + 16 <= secret.size(); at += 16)
    EXPECT_EQ(disk.find(secret.raw().substr(at, 16)), std::string::npos) << at;
}

// --- the general handle ---------------------------------------------------------------------

TEST(GeneralSFTPFile, WriteBeforeTheDownloadArrivesIsKept) {
  HandleFixture f;
  auto h = f.open(FXF_READ | FXF_WRITE);
  auto w = f.start(h->writeChunk(2, "WRITE"_b));
  EXPECT_TRUE(w->ok());  // answered before anything was downloaded
  EXPECT_EQ(f.file->driver->sent, 0u);
  // The read asks for 100 bytes of a 10-byte file. It has to wait for the download, and then
  // returns the 10 bytes there are.
  auto r = f.start(h->readChunk(0, 100));
  EXPECT_FALSE(r->done);
  f.download_all();
  ASSERT_TRUE(r->ok()) << r->text();
  Bytes expected = f.stored;
  apply_write(expected, 2, "WRITE"_b);
  EXPECT_EQ(*r->value, expected);

  auto c = f.start(h->close());
  ASSERT_TRUE(c->ok()) << c->text();
  EXPECT_EQ(f.linked("old"), expected);
}

// Reads of bytes already in the file answer while a read queued before
// them still waits for the download; a read queued behind a write still
// waits for that write.
TEST(GeneralSFTPFile, ReadsOfDownloadedBytesDoNotWaitBehindReadsThatDo) {
  HandleFixture f(pattern(100, 4));
  auto h = f.open_downloaded(FXF_READ, 40);
  // With 40 bytes there, the read of 50 to 59 waits, the one of 0 to 19 can be answered, and the
  // one of 30 to 59 starts in downloaded data but ends past it.
  auto ahead = f.start(h->readChunk(50, 10));
  auto there = f.start(h->readChunk(0, 20));
  auto end_of_it = f.start(h->readChunk(30, 30));
  EXPECT_FALSE(ahead->done);
  ASSERT_TRUE(there->ok()) << there->text();
  EXPECT_EQ(*there->value, f.stored.substr(0, 20));
  EXPECT_FALSE(end_of_it->done);  // its last bytes are still to come
  f.download_all();
  ASSERT_TRUE(ahead->ok()) << ahead->text();
  EXPECT_EQ(*ahead->value, f.stored.substr(50, 10));
  ASSERT_TRUE(end_of_it->ok()) << end_of_it->text();
  EXPECT_EQ(*end_of_it->value, f.stored.substr(30, 30));

  HandleFixture g(pattern(100, 5));
  auto rw = g.open_downloaded(FXF_READ | FXF_WRITE, 40);
  auto waiting = g.start(rw->readChunk(50, 10));
  g.start(rw->writeChunk(0, "XY"_b));  // queued behind the waiting read
  // Bytes 0 to 3 have been downloaded, but answering now would return them as they were before the
  // queued write. The read must keep its place behind it, as the expected "XY" and the two stored
  // bytes after it show.
  auto behind = g.start(rw->readChunk(0, 4));
  EXPECT_FALSE(behind->done);
  g.download_all();
  ASSERT_TRUE(waiting->ok()) << waiting->text();
  ASSERT_TRUE(behind->ok()) << behind->text();
  EXPECT_EQ(*behind->value, "XY"_b + g.stored.substr(2, 2));
}

// A read-only handle's reads wait for their bytes outside the queue: a
// close issued meanwhile is answered at once, and the content is dropped
// only after the waiting reads have their bytes.
TEST(GeneralSFTPFile, CloseOfAReadOnlyHandleLetsWaitingReadsFinish) {
  HandleFixture f(pattern(100, 6));
  auto h = f.open_downloaded(FXF_READ, 10);
  auto late = f.start(h->readChunk(60, 40));
  auto early = f.start(h->readChunk(20, 10));
  EXPECT_FALSE(late->done);
  EXPECT_FALSE(early->done);
  auto c = f.start(h->close());
  ASSERT_TRUE(c->ok()) << c->text();
  // This moves the front from 10 to 50, enough for the read that ends at 30 and not for the one
  // that ends at 100.
  f.file->driver->deliver(f.stored, 40);
  f.loop.run();
  ASSERT_TRUE(early->ok()) << early->text();  // before the later read's bytes came
  EXPECT_EQ(*early->value, f.stored.substr(20, 10));
  EXPECT_FALSE(late->done);
  EXPECT_FALSE(h->consumer()->is_closed());
  f.download_all();
  ASSERT_TRUE(late->ok()) << late->text();
  EXPECT_EQ(*late->value, f.stored.substr(60, 40));
  // The last waiting read has been answered, so the close that reported success earlier can now
  // release the content.
  EXPECT_TRUE(h->consumer()->is_closed());
}

TEST(GeneralSFTPFile, WritePastTheEndFillsTheGapWithZeros) {
  HandleFixture f;
  auto h = f.open(FXF_READ | FXF_WRITE);
  // The stored file has 10 bytes, so a write at 50 leaves 40 zeros from 10 to 49 and a total of 54
  // bytes.
  f.start(h->writeChunk(50, "tail"_b));
  f.download_all();
  auto r = f.start(h->readChunk(0, 100));
  ASSERT_TRUE(r->ok());
  EXPECT_EQ(*r->value, f.stored + Bytes(40, 0) + "tail"_b);
}

TEST(GeneralSFTPFile, AppendWritesAtTheCurrentSize) {
  HandleFixture f;
  auto h = f.open(FXF_READ | FXF_WRITE | FXF_APPEND);
  // Under FXF_APPEND the offsets passed by the client are ignored: "one" goes to 10, the stored
  // size, and "two" to 13, giving 16 bytes. The size is known before the download arrives, so
  // neither write needs to wait for its position.
  f.start(h->writeChunk(0, "one"_b));
  f.start(h->writeChunk(3, "two"_b));
  f.download_all();
  auto r = f.start(h->readChunk(0, 100));
  ASSERT_TRUE(r->ok());
  EXPECT_EQ(*r->value, f.stored + "onetwo"_b);
}

// Which closes hand the upload a key hashed as the file was written: only
// those of content that started empty and was written in order.
TEST(GeneralSFTPFile, AFileWrittenInOrderIsUploadedWithTheKeyHashedAsItWasWritten) {
  struct Case {
    const char* name;
    uint32_t flags;
    std::string child;
    std::vector<std::pair<uint64_t, size_t>> writes;  // (offset, length)
    std::optional<uint64_t> size_set;
    bool key;
  };
  // The "appended" case passes offsets 9 and 0, which would be out of order if they were used, and
  // still expects a key. "written back over" starts its second write at 50 of 100 bytes, and
  // "written past a gap" skips 100 to 119; both lose the key.
  const Case cases[] = {
      {"replaced, in order",
       FXF_WRITE | FXF_TRUNC,
       "old",
       {{0, 100}, {100, 77}, {177, 1}},
       {},
       true},
      {"new, in order", FXF_WRITE | FXF_CREAT, "new", {{0, 300}, {300, 300}}, {}, true},
      {"appended", FXF_WRITE | FXF_TRUNC | FXF_APPEND, "old", {{9, 100}, {0, 50}}, {}, true},
      {"written back over", FXF_WRITE | FXF_TRUNC, "old", {{0, 100}, {50, 100}}, {}, false},
      {"written past a gap", FXF_WRITE | FXF_CREAT, "new", {{0, 100}, {120, 10}}, {}, false},
      {"size set", FXF_WRITE | FXF_TRUNC, "old", {{0, 100}}, 60, false},
      {"stored content kept", FXF_READ | FXF_WRITE, "old", {{10, 100}}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandleFixture f;
    auto h = GeneralSFTPFile::make(to_bytes("/" + c.child), c.flags, nullptr, "convergence"_b,
                                   f.loop.clock, f.tmp.str());
    // Set before open(), so the hasher can be in place before the first byte is written.
    h->set_key_encoding({3, 10, 64});
    h->open(f.dir, c.child, c.child == "old" ? f.file : nullptr, Metadata::object());
    for (auto [offset, length] : c.writes)
      f.start(h->writeChunk(offset, pattern(length, static_cast<uint32_t>(offset + 5))));
    if (c.size_set) {
      SFTPAttrs a;
      a.size = *c.size_set;
      f.start(h->setAttrs(a));
    }
    // A download runs just in the case that keeps the stored content. Truncated and new files
    // start none, and delivering to an idle driver would write to a null consumer.
    if (f.file->driver->active()) f.download_all();
    ASSERT_TRUE(f.start(h->close())->ok());
    auto uploaded = std::dynamic_pointer_cast<immutable::FileHandle>(f.uploader->last);
    ASSERT_TRUE(uploaded);
    const auto& key = uploaded->precomputed_key();
    ASSERT_EQ(key.has_value(), c.key);
    if (key) {
      // The hash is computed from the bytes actually linked in the directory, so the key handed to
      // the upload is tied to the content that was committed.
      EXPECT_EQ(key->key, util::convergence_hash(3, 10, 66, f.linked(c.child), "convergence"_b));
    }
  }
}

TEST(GeneralSFTPFile, TruncatingOpenReplacesWithEmptyWithoutDownloading) {
  HandleFixture f;
  auto h = f.open(FXF_WRITE | FXF_TRUNC);
  // Nothing was written, yet the close has to commit: the truncating open is itself a change from
  // the stored 10 bytes to none.
  auto c = f.start(h->close());
  ASSERT_TRUE(c->ok()) << c->text();
  EXPECT_EQ(f.file->driver->reads, 0);
  EXPECT_EQ(f.linked("old"), Bytes());
  // The replacement keeps the metadata passed to open(), so the entry doesn't lose its time along
  // with its old content.
  EXPECT_EQ(run_metadata(f, "old")["mtime"], 1234);
}

TEST(GeneralSFTPFile, SizeOnlyAndMetadataOnlyChangesAreCommitted) {
  {
    HandleFixture f(pattern(100, 7));
    auto h = f.open(FXF_WRITE);
    SFTPAttrs size;
    // No data is written in this block, so the new size alone must mark the content as changed and
    // cause the upload of the first 30 bytes.
    size.size = 30;
    ASSERT_TRUE(f.start(h->setAttrs(size))->ok());
    f.download_all();
    auto c = f.start(h->close());
    ASSERT_TRUE(c->ok()) << c->text();
    EXPECT_EQ(f.linked("old"), f.stored.substr(0, 30));
  }
  {
    HandleFixture f(pattern(100, 8));
    auto h = f.open(FXF_WRITE);
    SFTPAttrs times;
    times.mtime = 5000;
    // Mode 0444 has no write bits, which is stored in the directory as "no-write". The content
    // stays as it was, and the change shows in the metadata of the link.
    times.permissions = S_IFREG | 0444;
    ASSERT_TRUE(f.start(h->setAttrs(times))->ok());
    f.download_all();
    auto c = f.start(h->close());
    ASSERT_TRUE(c->ok()) << c->text();
    EXPECT_EQ(f.linked("old"), f.stored);
    Metadata m = run_metadata(f, "old");
    EXPECT_EQ(m["mtime"], 5000);
    EXPECT_EQ(m["no-write"], true);
  }
}

TEST(GeneralSFTPFile, OnlyIfAtKeyOfAnotherEntryChangesNothing) {
  HandleFixture f;
  auto h = f.open(FXF_WRITE);
  SFTPAttrs size;
  size.size = 3;
  ASSERT_TRUE(f.start(h->setAttrs(size, "URI:elsewhere/old"_b))->ok());
  // The second argument names the directory entry the change is meant for. Here it is the handle's
  // own key, so the size is set; a key that doesn't match is answered with success as well.
  ASSERT_TRUE(f.start(h->setAttrs(size, h->get_direntry()))->ok());
  f.download_all();
  EXPECT_EQ(h->consumer()->get_current_size(), 3u);
  // The handle still carries the size change, so without the abandon the close would have
  // something to commit.
  h->abandon();
  int publishes = f.store->publishes;
  ASSERT_TRUE(f.start(h->close())->ok());
  EXPECT_EQ(f.store->publishes, publishes);  // abandoned: nothing committed
}

TEST(GeneralSFTPFile, ExclusiveCreateNeverWrittenCommitsNothing) {
  HandleFixture f;
  f.run(f.dir->set_uri("new", std::nullopt, "URI:LIT:"_b, Metadata{{"mtime", 1}}, false));
  // Counted after the entry has been linked, so that the test's own publish doesn't hide one made
  // by the close.
  int publishes = f.store->publishes;
  auto h = f.open(FXF_WRITE | FXF_CREAT | FXF_EXCL, "new");
  EXPECT_FALSE(h->has_changed());
  ASSERT_TRUE(f.start(h->close())->ok());
  EXPECT_EQ(f.store->publishes, publishes);
  EXPECT_EQ(run_metadata(f, "new")["mtime"], 1);
  // A second close succeeds and does nothing.
  ASSERT_TRUE(f.start(h->close())->ok());
}

TEST(GeneralSFTPFile, NewFileIsUploadedAndLinkedAtClose) {
  HandleFixture f;
  int notified = 0;
  // Built without the fixture's open() because the test needs the callback and a write issued
  // between make() and open().
  auto h = GeneralSFTPFile::make(
      "/fresh"_b, FXF_WRITE | FXF_CREAT,
      [&notified](std::shared_ptr<GeneralSFTPFile>) { ++notified; }, "convergence"_b, f.loop.clock,
      f.tmp.str());
  // Work issued before the open waits for it.
  f.start(h->writeChunk(0, pattern(300, 9)));
  h->open(f.dir, "fresh", nullptr, Metadata::object());
  auto c = f.start(h->close());
  ASSERT_TRUE(c->ok()) << c->text();
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(f.linked("fresh"), pattern(300, 9));
}

TEST(GeneralSFTPFile, AFailedDownloadFailsReadsAndTheCommit) {
  HandleFixture f(pattern(100, 10));
  auto h = f.open(FXF_READ | FXF_WRITE);
  f.start(h->writeChunk(0, "changed"_b));
  f.file->driver->deliver(f.stored, 40);
  f.file->driver->fail("not enough shares");
  f.loop.run();
  // The range 50 to 59 was not among the 40 bytes delivered, so the read reports the reason the
  // download failed.
  auto r = f.start(h->readChunk(50, 10));
  EXPECT_EQ(thrown_text(r->error), "not enough shares");
  int publishes = f.store->publishes;
  // The client's write can't be committed without the stored bytes around it, so the close must
  // pass the failure on and leave the old link as it is.
  auto c = f.start(h->close());
  ASSERT_TRUE(c->done);
  EXPECT_EQ(thrown_text(c->error), "not enough shares");
  EXPECT_EQ(f.store->publishes, publishes);  // nothing linked
  EXPECT_EQ(f.linked("old"), f.stored);
}

TEST(GeneralSFTPFile, MutableFileIsOverwrittenAndChangedMetadataStored) {
  HandleFixture f;
  auto inner = f.maker.new_mutable_file("mutable content"_b);
  // The driven node shares the cap of the file made above, so an overwrite lands on the same
  // stored content. The size of 15 is the length of "mutable content" and has to match it.
  auto file = std::make_shared<DrivenMutable>(f.store, inner->get_cap(), 15);
  f.run(f.dir->set_node("m", file, Metadata::object()));
  auto h = GeneralSFTPFile::make("/m"_b, FXF_READ | FXF_WRITE, nullptr, "c"_b, f.loop.clock,
                                 f.tmp.str());
  h->open(f.dir, "m", file, Metadata::object());
  f.start(h->writeChunk(0, "MUTABLE"_b));
  SFTPAttrs times;
  times.mtime = 77;
  f.start(h->setAttrs(times));
  // Data and end are handed over without running the loop between them; starting the close below
  // runs it and lets the download and the commit complete in order.
  file->driver->deliver("mutable content"_b, 15);
  file->driver->finish();
  auto c = f.start(h->close());
  ASSERT_TRUE(c->ok()) << c->text();
  // The content is replaced inside the same mutable file, while the changed time goes to the
  // directory entry; the two are checked separately.
  EXPECT_EQ(file->overwrites, 1);
  EXPECT_EQ(f.store->contents[*file->get_storage_index()], "MUTABLE content"_b);
  EXPECT_EQ(run_metadata(f, "m")["mtime"], 77);
}

TEST(GeneralSFTPFile, RefusalsOfFlagsClosedHandlesAndSizes) {
  // The three handles share one driver, so no content is delivered in this test. Each refusal
  // depends on the flags, the closed state or the argument, and none on downloaded bytes.
  HandleFixture f;
  auto ro = f.open(FXF_READ);
  auto wo = f.open(FXF_WRITE);
  auto closed = f.open(FXF_READ | FXF_WRITE);
  ASSERT_TRUE(f.start(closed->close())->ok());
  SFTPAttrs negative;
  // 2^63 is one more than the largest signed 64-bit value, so it is the smallest size that can't
  // be a nonnegative signed number.
  negative.size = uint64_t{1} << 63;
  struct Case {
    const char* name;
    std::exception_ptr error;
    uint32_t code;
    const char* text;
  };
  // The operations run while the table is being built, in the order written, and the loop below
  // merely compares the errors they left.
  const Case cases[] = {
      {"read on write-only", f.start(wo->readChunk(0, 1))->error, FX_PERMISSION_DENIED,
       "file handle was not opened for reading"},
      {"write on read-only", f.start(ro->writeChunk(0, "x"_b))->error, FX_PERMISSION_DENIED,
       "file handle was not opened for writing"},
      {"setAttrs on read-only", f.start(ro->setAttrs(SFTPAttrs{}))->error, FX_PERMISSION_DENIED,
       "file handle was not opened for writing"},
      {"read when closed", f.start(closed->readChunk(0, 1))->error, FX_BAD_MESSAGE,
       "cannot read from a closed file handle"},
      {"write when closed", f.start(closed->writeChunk(0, "x"_b))->error, FX_BAD_MESSAGE,
       "cannot write to a closed file handle"},
      {"getAttrs when closed", f.start(closed->getAttrs())->error, FX_BAD_MESSAGE,
       "cannot get attributes for a closed file handle"},
      {"setAttrs when closed", f.start(closed->setAttrs(SFTPAttrs{}))->error, FX_BAD_MESSAGE,
       "cannot set attributes for a closed file handle"},
      {"size out of range", f.start(wo->setAttrs(negative))->error, FX_BAD_MESSAGE,
       "new size is not a valid nonnegative integer"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A null error means that the operation succeeded. The test must stop there, because
    // status_of() can't take a null pointer.
    ASSERT_TRUE(tc.error);
    EXPECT_EQ(status_of(tc.error), tc.code);
    EXPECT_EQ(thrown_text(tc.error), tc.text);
  }
}

TEST(GeneralSFTPFile, AttributesOfReadOnlyAndWritingHandles) {
  HandleFixture f;
  auto ro = f.open(FXF_READ);
  auto a = f.start(ro->getAttrs());  // at once, from the node
  ASSERT_TRUE(a->ok());
  EXPECT_EQ(a->value->size, 10u);
  EXPECT_EQ(a->value->mtime, 1234u);
  auto rw = f.open(FXF_READ | FXF_WRITE);
  // One byte at offset 20 makes the file 21 bytes long. The writing handle must report that size,
  // not the node's 10, and does so without waiting for the download.
  f.start(rw->writeChunk(20, "x"_b));
  auto b = f.start(rw->getAttrs());
  ASSERT_TRUE(b->ok());
  EXPECT_EQ(b->value->size, 21u);
  EXPECT_EQ(b->value->permissions, S_IFREG | 0666u);
}

// --- the short read-only handle ------------------------------------------------------------

TEST(ShortReadOnlySFTPFile, ReadsFromMemoryAndRefusesTheRest) {
  Fixture f;
  URIPtr cap = f.maker.put_immutable("short file content"_b);
  auto node =
      std::dynamic_pointer_cast<IFileNode>(f.maker.create_from_cap(std::nullopt, cap->to_string()));
  auto h = ShortReadOnlySFTPFile::make("/s"_b, node, Metadata{{"no-write", true}},
                                       f.loop.io.get_executor());
  auto r = f.loop.spawn(h->readChunk(6, 4));
  ASSERT_TRUE(r->ok()) << r->text();
  EXPECT_EQ(*r->value, "file"_b);
  // Only 4 of the 100 bytes asked for exist from offset 14 on, and the short result is no error. A
  // read starting at 18, the length of the content, has nothing to return and gives FX_EOF.
  auto tail = f.loop.spawn(h->readChunk(14, 100));
  ASSERT_TRUE(tail->ok());
  EXPECT_EQ(*tail->value, "tent"_b);
  auto eof = f.loop.spawn(h->readChunk(18, 1));
  EXPECT_EQ(status_of(eof->error), FX_EOF);
  EXPECT_EQ(thrown_text(eof->error), "read at or past end of file");
  auto w = f.loop.spawn(h->writeChunk(0, "x"_b));
  EXPECT_EQ(status_of(w->error), FX_PERMISSION_DENIED);
  auto a = f.loop.spawn(h->getAttrs());
  ASSERT_TRUE(a->ok());
  // The "no-write" entry in the link's metadata takes the write bits away, leaving 0444.
  EXPECT_EQ(a->value->permissions, S_IFREG | 0444u);
  EXPECT_EQ(a->value->size, 18u);
  ASSERT_TRUE(f.loop.spawn(h->close())->ok());
  EXPECT_EQ(thrown_text(f.loop.spawn(h->readChunk(0, 1))->error),
            "cannot read from a closed file handle");
  EXPECT_EQ(thrown_text(f.loop.spawn(h->getAttrs())->error),
            "cannot get attributes for a closed file handle");
}

// --- conventions ---------------------------------------------------------------------------

TEST(SFTPConventions, PopulateAttrs) {
  Fixture f;
  URIPtr cap = f.maker.put_immutable(Bytes(100, 1));
  NodePtr file = f.maker.create_from_cap(std::nullopt, cap->to_string());
  NodePtr dir = f.new_directory();
  NodePtr unknown = f.maker.create_from_cap("x-future:whatever"_b);
  // A node of unknown kind gets no type and no permission bits.
  EXPECT_EQ(_populate_attrs(unknown, std::nullopt).permissions, 0u);
  SFTPAttrs d = _populate_attrs(dir, Metadata{{"no-write", true}});
  EXPECT_EQ(d.permissions, S_IFDIR | 0555u);
  EXPECT_FALSE(d.size);
  SFTPAttrs a = _populate_attrs(file, std::nullopt);
  EXPECT_EQ(a.size, 100u);
  EXPECT_EQ(a.permissions, S_IFREG | 0666u);
  // An explicit size replaces the node's own 100, which suits a handle whose content has changed
  // since the node was read.
  EXPECT_EQ(_populate_attrs(file, std::nullopt, 7).size, 7u);

  // linkmotime wins over mtime; times are whole seconds modulo 2^32.
  Metadata m = {{"mtime", 10.7},
                {"quarn", {{"linkmotime", 4294967296.0 + 5.9}, {"linkcrtime", 3.2}}}};
  SFTPAttrs t = _populate_attrs(file, m);
  EXPECT_EQ(t.mtime, 5u);
  EXPECT_EQ(t.atime, 5u);
  EXPECT_EQ(t.ctime, 5u);
  EXPECT_EQ(t.createtime, 3u);
  SFTPAttrs plain = _populate_attrs(file, Metadata{{"mtime", 10.7}});
  EXPECT_EQ(plain.mtime, 10u);
  // Without the nested link times there is no creation time to report, and the field stays unset
  // instead of becoming 0.
  EXPECT_FALSE(plain.createtime);
}

TEST(SFTPConventions, AttrsToMetadata) {
  SFTPAttrs a;
  a.mtime = 12;
  a.ctime = 13;
  a.atime = 14;
  a.createtime = 15;
  a.permissions = S_IFREG | 0644;
  a.extended.emplace_back("foo@example.com"_b, "bar"_b);
  a.extended.emplace_back("bad\xff"_b, "dropped"_b);  // not text
  // The atime is left out, mode 0644 adds nothing because it has a write bit, and an extended
  // attribute gets the prefix "ext_". The name holding the byte 0xff is not valid UTF-8 and is
  // dropped with its value.
  EXPECT_EQ(
      _attrs_to_metadata(a),
      Metadata({{"mtime", 12}, {"ctime", 13}, {"createtime", 15}, {"ext_foo@example.com", "bar"}}));
  SFTPAttrs ro;
  ro.permissions = S_IFREG | 0444;
  EXPECT_EQ(_attrs_to_metadata(ro), Metadata({{"no-write", true}}));
  // Attributes with no field set give an empty object and not a null value, so the result can be
  // merged or compared like the others.
  EXPECT_EQ(_attrs_to_metadata(SFTPAttrs{}), Metadata::object());
}

TEST(SFTPConventions, NoWriteAndDirectoryEntryKey) {
  Fixture f;
  NodePtr imm =
      f.maker.create_from_cap(std::nullopt, f.maker.put_immutable(Bytes(100, 1))->to_string());
  NodePtr rw = f.maker.new_mutable_file("x"_b);
  NodePtr ro = f.maker.create_from_cap(std::nullopt, rw->get_readonly_uri());
  auto dir = f.new_directory();
  NodePtr unknown = f.maker.create_from_cap("x-future:whatever"_b);
  Metadata none = Metadata::object();
  Metadata nw = {{"no-write", true}};
  struct Case {
    const char* name;
    bool parent_ro;
    NodePtr child;
    Metadata metadata;
    bool expected;
  };
  // A mutable file is judged by its own cap: the writeable one stays writeable in a read-only
  // parent even when marked "no-write". An immutable file can change only by relinking, so there
  // the parent and the mark decide.
  const Case cases[] = {
      {"unknown", false, unknown, none, true},
      {"writeable mutable in read-only parent", true, rw, nw, false},
      {"read-only mutable", false, ro, none, true},
      {"immutable", false, imm, none, false},
      {"immutable in read-only parent", true, imm, none, true},
      {"immutable marked no-write", false, imm, nw, true},
      {"directory", false, dir, none, false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(_no_write(tc.parent_ro, tc.child, tc.metadata), tc.expected) << tc.name;

  // The key is the parent's write cap, a slash and the name in UTF-8. Without a parent it is the
  // child's own write cap, and it is absent where neither exists, as for an immutable child or a
  // read-only parent.
  EXPECT_EQ(_direntry_for(dir, std::string("caf\xc3\xa9"), nullptr),
            *dir->get_write_uri() + "/caf\xc3\xa9"_b);
  EXPECT_EQ(_direntry_for(nullptr, std::nullopt, rw), rw->get_write_uri());
  EXPECT_EQ(_direntry_for(nullptr, std::nullopt, imm), std::nullopt);
  NodePtr rodir = f.maker.create_from_cap(std::nullopt, dir->get_readonly_uri());
  EXPECT_EQ(_direntry_for(rodir, std::string("x"), nullptr), std::nullopt);
}

TEST(SFTPConventions, ConvertError) {
  // Each argument keeps its concrete type through the template parameter, so the pointer holds the
  // derived exception that the conversion has to tell apart.
  auto e = [](auto err) { return std::make_exception_ptr(err); };
  struct Case {
    std::exception_ptr error;
    uint32_t code;
    std::string text;
  };
  // Most rows keep the original message, but EOFError gets a fixed text. MultiFailure is converted
  // by its first error, so the ValueError behind it affects neither code nor text. Types without a
  // code of their own end up as FX_FAILURE.
  const Case cases[] = {
      {e(SFTPError(FX_BAD_MESSAGE, "as it is")), FX_BAD_MESSAGE, "as it is"},
      {e(NoSuchChildError("kid")), FX_NO_SUCH_FILE, "kid"},
      {e(mutable_::NotWriteableError("read-only")), FX_PERMISSION_DENIED, "read-only"},
      {e(ChildOfWrongTypeError("not a file")), FX_PERMISSION_DENIED, "not a file"},
      {e(ExistingChildError("exists")), FX_FAILURE, "exists"},
      {e(NotImplementedError("later")), FX_OP_UNSUPPORTED, "later"},
      {e(EOFError("read past end of file")), FX_EOF, "end of file reached"},
      {e(util::MultiFailure({e(NoSuchChildError("first")), e(ValueError("second"))})),
       FX_NO_SUCH_FILE, "first"},
      {e(ValueError("caf\xc3\xa9")), FX_FAILURE, "caf\xc3\xa9"},
      {e(std::runtime_error("plain")), FX_FAILURE, "plain"},
  };
  for (const auto& tc : cases) {
    SFTPError s = _convert_error(tc.error, "request");
    EXPECT_EQ(s.code(), tc.code) << tc.text;
    EXPECT_EQ(s.message(), tc.text);
  }
}

TEST(SFTPConventions, AnswersAreLoggedWithDataByLengthOnly) {
  util::testing::Loop loop;
  std::vector<std::string> lines;
  auto id = log::EventLog::global().subscribe([&lines](const log::Event& ev) {
    // The log is shared by the whole process, so events of other facilities are filtered out
    // before the count of lines is checked.
    if (ev.facility == "quarn.sftp") lines.push_back(ev.text());
  });
  auto ok = []() -> awaitable<Bytes> { co_return "secret data"_b; };
  auto bad = []() -> awaitable<Bytes> {
    throw NoSuchChildError("gone");
    // This line is not reached, but its co_return makes the lambda a coroutine. The exception then
    // appears when answer() awaits the operation and not while its arguments are built.
    co_return Bytes();
  };
  auto describe = [](const Bytes& b) { return describe_data(b); };
  auto r1 = loop.spawn(answer<Bytes>("readChunk(0, 11)", ok(), describe));
  auto r2 = loop.spawn(answer<Bytes>("readChunk(0, 1)", bad(), describe));
  // Done before the first assertion, because a failed ASSERT returns from the test and would leave
  // a subscriber with a reference to the destroyed `lines`.
  log::EventLog::global().unsubscribe(id);
  ASSERT_TRUE(r1->ok());
  EXPECT_EQ(status_of(r2->error), FX_NO_SUCH_FILE);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "readChunk(0, 11) SUCCESS <data of length 11>");
  EXPECT_THAT(lines[1], ::testing::StartsWith("readChunk(0, 1) RAISE "));
  // The log names the original exception, while the caller receives the converted SFTPError
  // checked above.
  EXPECT_THAT(lines[1], ::testing::HasSubstr("NoSuchChildError"));

  // With nobody listening the line goes only to the history, written there
  // from a request text given as a function.
  auto request = [](std::string& out) { out += "writeChunk(5, <data of length 3>)"; };
  auto done = []() -> awaitable<void> { co_return; };
  ASSERT_TRUE(loop.spawn(answer<void>(request, done()))->ok());
  const log::Event last = log::EventLog::global().recent().back();
  EXPECT_EQ(last.text(), "writeChunk(5, <data of length 3>) SUCCESS None");
  EXPECT_EQ(last.facility, "quarn.sftp");
}

TEST(SFTPConventions, NumbersInLogLinesAreDecimal) {
  // The values include both sides of a change in length (99 and 100), digits of zero inside a
  // number (101 and 1000000007) and the largest 64-bit value with its 20 digits, where a short
  // buffer or a dropped zero would show.
  for (uint64_t n :
       {uint64_t{0}, uint64_t{7}, uint64_t{10}, uint64_t{99}, uint64_t{100}, uint64_t{101},
        uint64_t{32768}, uint64_t{1000000007}, std::numeric_limits<uint64_t>::max()}) {
    // The text already in the string must survive, since the function appends to it.
    std::string out = "at ";
    append_decimal(out, n);
    EXPECT_EQ(out, "at " + std::to_string(n));
  }
  EXPECT_EQ(describe_data(Bytes(1005, 'x')), "<data of length 1005>");
}

}  // namespace
}  // namespace orvanta::frontends
