/*
 * Tests file nodes against a grid of test servers to which real files are uploaded first. The
 * fixture holds one uploaded file and makes plaintext nodes for it, while its helpers read the
 * servers' counters to show which lookups, new shares and stored shares an operation caused.
 * Coroutines are driven on a test loop before their results are examined. Reads are compared with
 * the uploaded bytes, repairs with the shares that were deleted, and literal nodes are also paused
 * and stopped in the middle of a read.
 */
#include "orvanta/immutable/filenode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvanta/consumer.h"
#include "orvanta/immutable/checker.h"
#include "orvanta/testing/immutable.h"

namespace orvanta::immutable {
namespace {

using testing::drive;
using ::testing::StartsWith;
using testing::TestGrid;
using testing::UploadedFile;
using util::testing::Loop;

// A 3-of-10 file of four 4096-byte segments (the last one short), one share
// on each of ten servers.
class FileNodes : public ::testing::Test {
 protected:
  // The order of these members matters: the grid is built on the loop, and the upload needs both.
  Loop l;
  TestGrid grid{l, {.servers = 10}};
  // 15000 bytes make three full segments of 4096 and a last one of 2712.
  UploadedFile f = testing::upload_file(l, grid, testing::random_bytes(15000, 9));
  std::shared_ptr<SecretHolder> secrets = std::make_shared<SecretHolder>(testing::client_secrets());

  // Each call gives a separate node that has no download node yet, so a test of reuse has to hold
  // on to one result.
  std::shared_ptr<ImmutableFileNode> node() {
    return std::make_shared<ImmutableFileNode>(f.cap, grid.broker(), secrets,
                                               std::weak_ptr<downloader::ITerminator>(),
                                               std::weak_ptr<History>(), l.clock);
  }
  StorageIndex si() const { return f.si(); }
  // Adds up the share lookups on all servers. A total that stays the same across a read means that
  // no server was asked again.
  int queries() {
    int n = 0;
    for (int i = 0; i < grid.size(); ++i) n += grid.server(i).counters.calls["get_buckets"];
    return n;
  }
  // Share numbers given a new bucket on any server since the last call.
  std::set<int> pushed() {
    std::set<int> out;
    for (int i = 0; i < grid.size(); ++i) {
      auto& allocations = grid.server(i).counters.allocations;
      for (const auto& a : allocations)
        for (ShareNum s : a.given) out.insert(s.value());
      allocations.clear();
    }
    return out;
  }
  // Finished share files of the file, on all servers.
  size_t stored() {
    size_t n = 0;
    for (int i = 0; i < grid.size(); ++i) n += grid.share_files(i, si()).size();
    return n;
  }
  // Takes the node by reference so that a test can repeat the operation on the same one.
  // Verification is on and no monitor is passed.
  std::shared_ptr<ICheckAndRepairResults> check_and_repair(ImmutableFileNode& n) {
    return testing::value_of(drive(l, n.check_and_repair(nullptr, true)), "check_and_repair");
  }
};

// Offset 4090 with size 20 takes 6 bytes from the first segment and 14 from the second, and 12345
// lies in the last, which starts at 12288. The 16 bytes from offset 1 touch counter blocks 0 and
// 1. At 14999 only one of the five bytes exists, and the read at 15000 succeeds with none.
TEST_F(FileNodes, RangedReadsDecryptFromAnyOffsetThroughOneDownloadNode) {
  struct Case {
    uint64_t offset;
    std::optional<uint64_t> size;
  };
  // Within a segment, across a segment boundary, unaligned to the counter
  // blocks, to the end, past the end.
  const std::vector<Case> cases = {{17, 10}, {0, std::nullopt}, {4090, 20},           {14999, 5},
                                   {1, 16},  {15000, 3},        {12345, std::nullopt}};
  auto n = node();
  int after_first = -1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto consumer = std::make_shared<MemoryConsumer>();
    auto r = drive(l, n->read(consumer, c.offset, c.size));
    ASSERT_TRUE(r->ok()) << r->text();
    EXPECT_EQ(*r->value, consumer);
    const Bytes got = consumer->take();
    const Bytes want = c.offset >= f.data.size()
                           ? Bytes()
                           : Bytes(f.data.view().substr(c.offset, c.size.value_or(f.data.size())));
    EXPECT_TRUE(got == want) << got.size() << " bytes";
    // Set by the first read only, so lookups made by any later read would show up in the
    // comparison after the loop.
    if (after_first < 0) after_first = queries();
  }
  // Later reads found their shares through the first read's download node.
  EXPECT_EQ(queries(), after_first);
  auto whole = drive(l, n->download_to_data());
  ASSERT_TRUE(whole->ok()) << whole->text();
  EXPECT_TRUE(*whole->value == f.data);
  // One status collects the events of all reads through the node: the seven cases, the empty one
  // included, and the whole download make eight.
  EXPECT_EQ(n->ciphertext_node()->download_node()->download_status()->read_events().size(),
            cases.size() + 1);
}

// Segments large enough to be decrypted on the CPU pool reach the consumer
// whole and in order, before the producer leaves it, whatever the range.
TEST(LargeFileNodes, ReadsDecryptedOffTheLoopArriveInOrder) {
  // Writes, and writes after the producer left.
  class Recording final : public IConsumer {
   public:
    Bytes data;
    int writes = 0, late_writes = 0;
    bool registered = false;
    void registerProducer(std::shared_ptr<IProducer>, bool) override { registered = true; }
    void write(BytesView d) override {
      data.append(d);
      ++writes;
      // The flag is false both before registration and after the producer has left, so a write at
      // either time is counted.
      if (!registered) ++late_writes;
    }
    void unregisterProducer() override { registered = false; }
  };
  Loop l;
  TestGrid grid{l, {.servers = 10}};
  // A segment is 196608 bytes, three times the limit for off-loop decryption. The 777 bytes beyond
  // the fifth segment make a short last one that stays below the limit.
  constexpr uint64_t segment = 3 * DecryptingConsumer::OFF_LOOP_AT;
  UploadedFile f =
      testing::upload_file(l, grid, testing::random_bytes(5 * segment + 777, 4), segment);
  auto node = std::make_shared<ImmutableFileNode>(
      f.cap, grid.broker(), std::make_shared<SecretHolder>(testing::client_secrets()),
      std::weak_ptr<downloader::ITerminator>(), std::weak_ptr<History>(), l.clock);
  const uint64_t size = f.data.size();
  // The second range starts five bytes before one segment boundary and ends five bytes before
  // another. The third starts inside a counter block and runs to the end. The ten bytes of the
  // last are too few to leave the loop.
  for (auto [offset, length] : std::vector<std::pair<uint64_t, uint64_t>>{
           {0, size}, {segment - 5, 3 * segment}, {17, size - 17}, {2 * segment, 10}}) {
    SCOPED_TRACE(offset);
    auto consumer = std::make_shared<Recording>();
    auto r = drive(l, node->read(consumer, offset, length));
    ASSERT_TRUE(r->ok()) << r->text();
    EXPECT_TRUE(consumer->data == Bytes(f.data.view().substr(offset, length)));
    EXPECT_GT(consumer->writes, 0);
    // A late write would mean that the unregistration had overtaken a piece still on the pool.
    EXPECT_EQ(consumer->late_writes, 0);
    EXPECT_FALSE(consumer->registered);
  }
}

TEST_F(FileNodes, NodesOfTheSameCapabilityAreEqual) {
  auto a = node();
  // Parsed again from its string, so the two nodes hold different capability objects and only the
  // text can make them equal.
  auto b = std::make_shared<ImmutableFileNode>(
      CHKFileURI::init_from_string(f.cap->to_string()), grid.broker(), secrets,
      std::weak_ptr<downloader::ITerminator>(), std::weak_ptr<History>(), l.clock);
  EXPECT_TRUE(*a == *b);
  EXPECT_FALSE(*a != *b);
  EXPECT_EQ(a->hash(), b->hash());
  // Same length but different content, which is enough to give another capability.
  auto other = testing::upload_file(l, grid, testing::random_bytes(15000, 10));
  auto c = std::make_shared<ImmutableFileNode>(other.cap, grid.broker(), secrets,
                                               std::weak_ptr<downloader::ITerminator>(),
                                               std::weak_ptr<History>(), l.clock);
  EXPECT_TRUE(*a != *c);
  EXPECT_EQ(a->get_write_uri(), std::nullopt);
  EXPECT_TRUE(a->is_readonly());
  // This goes through the ciphertext node, which is made on demand here without any read.
  EXPECT_EQ(a->get_verify_cap()->to_string(), f.verifycap->to_string());
  EXPECT_EQ(a->get_storage_index(), f.verifycap->storage_index);
}

TEST_F(FileNodes, RepairPushesExactlyTheMissingSharesAndThenNothing) {
  grid.delete_share(si(), ShareNum(2));
  grid.delete_share(si(), ShareNum(5));
  // Throws away the allocations of the original upload, which would otherwise be counted as pushed
  // by the repair.
  pushed();
  auto n = node();
  auto first = check_and_repair(*n);
  EXPECT_FALSE(first->get_pre_repair_results()->is_healthy());
  // Eight shares are left and three are enough to rebuild the file, so the repair has what it
  // needs.
  EXPECT_EQ(first->get_pre_repair_results()->get_share_counter_good(), 8);
  EXPECT_TRUE(first->get_repair_attempted());
  EXPECT_TRUE(first->get_repair_successful());
  const auto post = first->get_post_repair_results();
  EXPECT_TRUE(post->is_healthy());
  EXPECT_EQ(post->get_sharemap().size(), 10u);
  EXPECT_EQ(post->get_share_counter_good(), 10);
  EXPECT_EQ(post->get_summary(), "healthy");
  EXPECT_EQ(pushed(), (std::set<int>{2, 5}));
  EXPECT_EQ(stored(), 10u);

  // The pushed shares prove out, and the file reads back.
  auto again = check_and_repair(*n);
  // No repair was attempted, so the success flag stays false as well, although the file is
  // healthy.
  EXPECT_FALSE(again->get_repair_attempted());
  EXPECT_FALSE(again->get_repair_successful());
  EXPECT_TRUE(again->get_pre_repair_results()->is_healthy());
  EXPECT_EQ(again->get_pre_repair_results()->get_share_counter_good(), 10);
  // These are pointers: a healthy check uses one result object for both.
  EXPECT_EQ(again->get_post_repair_results(), again->get_pre_repair_results());
  EXPECT_TRUE(pushed().empty());
  // A new node has to find the shares afresh, so this read cannot lean on anything the earlier
  // node had already fetched.
  auto whole = drive(l, node()->download_to_data());
  ASSERT_TRUE(whole->ok()) << whole->text();
  EXPECT_TRUE(*whole->value == f.data);
}

TEST_F(FileNodes, RepairWithFewerThanKGoodSharesFailsWithTheDownloadsError) {
  // Shares 8 and 9 remain, one fewer than the three needed to rebuild the file.
  for (int s = 0; s < 8; ++s) grid.delete_share(si(), ShareNum(s));
  // A plain download of the damaged file supplies the error that the repair is then expected to
  // fail with.
  auto download = drive(l, node()->download_to_data());
  ASSERT_TRUE(download->done && !download->ok());
  const std::string error = util::describe_failure(download->error);
  auto r = drive(l, node()->check_and_repair(nullptr, false));
  ASSERT_TRUE(r->done);
  ASSERT_FALSE(r->ok());
  // Only the text before the first colon is compared, so the details after it may differ between
  // the two operations.
  EXPECT_THAT(r->text(), StartsWith(error.substr(0, error.find(':'))));
  // Nothing is left behind: no share, no bucket in progress.
  EXPECT_EQ(stored(), 2u);
  for (int i = 0; i < grid.size(); ++i) EXPECT_EQ(grid.open_writers(i), 0u) << i;
}

TEST(LiteralFileNodes, ReadRangesAndHaveNothingToCheck) {
  Loop l;
  struct Case {
    const char* data;
    uint64_t offset;
    std::optional<uint64_t> size;
    const char* want;
  };
  // Offset 20 is past the 11 bytes of the text and gives an empty read, not an error. The empty
  // file and this case still register and unregister a producer, as the checks below require.
  const std::vector<Case> cases = {{"", 0, std::nullopt, ""},
                                   {"hello world", 0, std::nullopt, "hello world"},
                                   {"hello world", 6, 3, "wor"},
                                   {"hello world", 6, std::nullopt, "world"},
                                   {"hello world", 20, 3, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto n = std::make_shared<LiteralFileNode>(std::make_shared<LiteralFileURI>(Bytes(c.data)));
    EXPECT_EQ(n->get_size(), std::string_view(c.data).size());
    auto consumer = std::make_shared<testing::TestConsumer>();
    auto r = l.spawn(n->read(consumer, c.offset, c.size));
    ASSERT_TRUE(r->ok()) << r->text();
    EXPECT_EQ(consumer->data, Bytes(c.want));
    EXPECT_TRUE(consumer->registered && consumer->streaming && consumer->unregistered);
    EXPECT_EQ(n->get_write_uri(), std::nullopt);
    EXPECT_TRUE(n->is_readonly());
    EXPECT_EQ(n->get_storage_index(), std::nullopt);
    EXPECT_EQ(n->get_verify_cap(), nullptr);
    auto check = l.spawn(n->check(nullptr, true, true));
    ASSERT_TRUE(check->ok());
    EXPECT_EQ(*check->value, nullptr);
    auto repair = l.spawn(n->check_and_repair(nullptr));
    ASSERT_TRUE(repair->ok());
    EXPECT_EQ(*repair->value, nullptr);
  }
  // These two are not owned by a shared_ptr, which is enough here because comparing them touches
  // only their capabilities. The second is parsed from its string form.
  auto a = LiteralFileNode(std::make_shared<LiteralFileURI>(Bytes("x")));
  auto b = LiteralFileNode(LiteralFileURI::init_from_string(Bytes("URI:LIT:pa")));
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
}

TEST(LiteralFileNodes, APausedReadWritesNothingUntilResumed) {
  Loop l;
  auto n = std::make_shared<LiteralFileNode>(std::make_shared<LiteralFileURI>(Bytes(40000, 'x')));
  auto consumer = std::make_shared<testing::TestConsumer>();
  // The data takes three writes of at most 16384 bytes. Pausing inside the first leaves the sender
  // waiting before the second, so exactly one write is seen.
  consumer->on_write = [](testing::TestConsumer& c) { c.producer->pauseProducing(); };
  auto r = l.spawn(n->read(consumer));
  EXPECT_FALSE(r->done);
  EXPECT_EQ(consumer->writes, 1);
  // Removed before the resume, or the next write would pause the sender again.
  consumer->on_write = nullptr;
  consumer->producer->resumeProducing();
  l.run();
  ASSERT_TRUE(r->ok()) << r->text();
  EXPECT_EQ(consumer->data.size(), 40000u);

  auto stopped = std::make_shared<testing::TestConsumer>();
  // The stop comes from inside the first write, when the sender is not waiting on anything. It
  // finds the flag on its next turn and fails the read with the rest unsent, but still unregisters
  // itself.
  stopped->on_write = [](testing::TestConsumer& c) { c.producer->stopProducing(); };
  auto s = l.spawn(n->read(stopped));
  ASSERT_TRUE(s->done);
  EXPECT_THAT(s->text(), StartsWith("orvanta.interfaces.DownloadStopped"));
  EXPECT_EQ(stopped->writes, 1);
  EXPECT_TRUE(stopped->unregistered);
}

}  // namespace
}  // namespace orvanta::immutable
