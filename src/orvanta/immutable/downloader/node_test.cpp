/*
 * Encodes test files, places their shares on a simulated grid and reads them back through a
 * download node, checking the bytes delivered, the calls each server saw and the node's status
 * record. A typical test damages shares or sets faults on chosen servers before the read starts.
 * Helpers that run to the end suit finished downloads, while start_read with settle and advance
 * leaves a read open so that its middle can be examined. Waiting happens on the loop's own clock,
 * which tests move by hand. A node keeps what it learns from one read to the next, so a test that
 * needs a node still guessing creates a fresh one.
 */
#include "orvanta/immutable/downloader/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "orvanta/history.h"
#include "orvanta/immutable/downloader/finder.h"
#include "orvanta/immutable/downloader/share.h"
#include "orvanta/stats.h"
#include "orvanta/testing/immutable.h"

namespace orvanta::immutable::downloader {
namespace {

using testing::DownloadFixture;
using ::testing::ElementsAre;
using testing::encode_test_file;
using testing::expected;
using testing::Fault;
using testing::FaultRule;
using ::testing::HasSubstr;
using testing::random_bytes;
using testing::read;
using testing::run;
using testing::start_read;
using testing::TestConsumer;
using testing::TestFile;
using testing::TestGrid;
using util::testing::Loop;

// --- reads ---------------------------------------------------------------------------

TEST(DownloadNode, WholeAndRangedReadsMatchTheFile) {
  struct Case {
    const char* what;
    size_t size;
    int k, n;
    uint64_t max_segment_size;
  };
  const std::vector<Case> cases = {
      {"one segment", 5000, 3, 10, DEFAULT_IMMUTABLE_MAX_SEGMENT_SIZE},
      // Uploaded with small segments: a default reader guesses wrong.
      {"small segments", 40000, 3, 10, 4096},
      {"default segments", 2 * 1048578 + 100, 3, 5, DEFAULT_IMMUTABLE_MAX_SEGMENT_SIZE},
      {"one of one", 3000, 1, 1, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DownloadFixture x(encode_test_file(random_bytes(c.size, 7), c.k, c.n, c.max_segment_size));
    auto& [l, grid, f] = x;
    // The boundaries below come from the segment size the encoder really used, not from the
    // maximum that was asked for, so they land on true segment edges.
    const uint64_t seg = f.sizes.segment_size;
    // Fixed ranges around the first boundary: {seg - 1, 2} takes the last byte of segment 0 and
    // the first of segment 1, while {seg, 1} starts exactly on the edge. The last range is the
    // file's final byte. In a file of one segment some of these start at or past the end, and
    // expected() has to clip them as the node does.
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> ranges = {
        {0, std::nullopt}, {seg - 1, 2}, {seg, 1}, {seg + 1, seg}, {c.size - 1, std::nullopt}};
    // Seeded with the file size, so a failing range comes back on the next run.
    std::mt19937 gen(c.size);
    for (int i = 0; i < 30; ++i) {
      const uint64_t off = gen() % c.size;
      // About a third of the random reads run to the end of the file. The others ask for 0 to 2 *
      // seg + 1 bytes, so empty reads occur and the longest can touch three segments.
      ranges.emplace_back(
          off, gen() % 3 == 0 ? std::nullopt : std::optional<uint64_t>(gen() % (2 * seg + 2)));
    }
    // One node for every range, and a fresh node (which must guess) for some.
    auto shared = download_node(grid, f);
    for (size_t i = 0; i < ranges.size(); ++i) {
      const auto [off, size] = ranges[i];
      // With 35 ranges, numbers 3, 10, 17, 24 and 31 get a fresh node. The rest share one, so they
      // also show that a node stays usable after many reads.
      auto node = i % 7 == 3 ? download_node(grid, f) : shared;
      auto r = read(l, node, off, size);
      ASSERT_TRUE(r.ok()) << off << " " << r.text();
      EXPECT_EQ(r.consumer->data, expected(f, off, size)) << "offset " << off;
    }
  }
}

TEST(DownloadNode, ClippedReadsAndTheirCounters) {
  struct Case {
    uint64_t offset;
    std::optional<uint64_t> size;
    uint64_t length;
  };
  // The file has 100 bytes. A read of 50 from offset 90 is cut to 10, and one that starts at 100
  // or 150 is empty rather than an error.
  const std::vector<Case> cases = {
      {0, std::nullopt, 100}, {10, std::nullopt, 90}, {90, 50, 10},
      {100, std::nullopt, 0}, {150, 10, 0},           {50, 0, 0},
  };
  for (const auto& c : cases) {
    DownloadFixture x(encode_test_file(random_bytes(100, 3), 3, 5), 5);
    auto& [l, grid, f] = x;
    // Declared before the history and the node because the history is given its address, so it
    // must be destroyed after them.
    StatsProvider stats(l.clock, [] { return 0.0; });
    auto history = std::make_shared<History>(&stats);
    auto node = download_node(grid, f, history);
    auto r = read(l, node, c.offset, c.size);
    ASSERT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(r.consumer->data, expected(f, c.offset, c.length));
    // An empty range finishes at once, without the consumer or the grid.
    EXPECT_EQ(r.consumer->registered, c.length != 0);
    // With five servers, fewer than the ten queries allowed at once, server 0 is asked whatever
    // its place in the file's order.
    EXPECT_EQ(grid.server(0).counters.calls["get_buckets"], c.length != 0 ? 1 : 0);
    // An empty read still counts as one downloaded file. The byte counter takes the clipped
    // length, so the read of 50 bytes at offset 90 adds 10.
    EXPECT_EQ(stats.counters()["downloader.files_downloaded"], 1);
    EXPECT_EQ(stats.counters()["downloader.bytes_downloaded"], c.length);
    ASSERT_EQ(history->list_all_download_statuses().size(), 1u);
    EXPECT_FALSE(node->download_status()->get_active());
  }
}

TEST(DownloadNode, LaterReadsReuseWhatTheFirstOneLearnt) {
  DownloadFixture x(encode_test_file(random_bytes(30000, 5), 3, 10, 3000));
  auto& [l, grid, f] = x;
  auto node = download_node(grid, f);
  // Ten bytes are enough to make the node find shares and learn the real segment size, which the
  // later read then relies on.
  ASSERT_TRUE(read(l, node, 0, 10).ok());
  std::vector<size_t> reads_before;
  for (int i = 0; i < grid.size(); ++i) {
    EXPECT_LE(grid.server(i).counters.calls["get_buckets"], 1);
  }
  // The second half of the pair tells a known count from a guessed one: here ten segments of 3000
  // bytes, known.
  EXPECT_EQ(node->get_num_segments(), std::make_pair(f.sizes.num_segments, true));
  // Bytes 20000 to 24999 lie in segments 6, 7 and 8, none of which the first read fetched.
  auto r = read(l, node, 20000, 5000);
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.consumer->data, expected(f, 20000, 5000));
  // The counters run on from the first read, so a limit of one over both reads means that no
  // server was asked twice about this file.
  for (int i = 0; i < grid.size(); ++i) {
    EXPECT_LE(grid.server(i).counters.calls["get_buckets"], 1) << "server " << i;
  }
}

TEST(DownloadNode, AWrongGuessCostsOneMoreSegmentRequest) {
  Loop l;
  TestGrid grid(l, {.servers = 10});
  // Real segments of 3000 bytes; the reader guesses one segment of 30000.
  auto f = encode_test_file(random_bytes(30000, 5), 3, 10, 3000);
  store_shares(grid, f);
  auto node = download_node(grid, f);
  // Before the first answer the node has only the file size to go by. At 30000 bytes the whole
  // file is taken as one segment, and the count is marked as not yet known.
  EXPECT_EQ(node->guessed_segment_size(), 30000u);
  EXPECT_EQ(node->get_num_segments(), std::make_pair(uint64_t(1), false));
  // Under the guess, offset 20000 falls in segment 0. With real segments of 3000 bytes it is 2000
  // bytes into segment 6, which starts at 18000.
  auto r = read(l, node, 20000, 100);
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.consumer->data, expected(f, 20000, 100));
  std::vector<uint64_t> asked;
  for (const auto& e : node->download_status()->segment_events()) {
    asked.push_back(e.segment_number);
  }
  // Guessed segment 0 brought the extension block; then the real one, 6.
  EXPECT_THAT(asked, ElementsAre(0, 6));
}

TEST(DownloadNode, SegmentsAndSegmentSize) {
  DownloadFixture x;
  auto& [l, grid, f] = x;
  auto node = download_node(grid, f);
  // Asked of a node that has read nothing, so it must go to the shares for the answer. A mere
  // guess for this file would be its full length of 9000.
  auto size = run(l, node->get_segsize());
  ASSERT_TRUE(size->ok()) << size->text();
  EXPECT_EQ(*size->value, 3000u);
  auto seg = run(l, node->fetch_segment(2));
  ASSERT_TRUE(seg->ok()) << seg->text();
  EXPECT_EQ(seg->value->offset, 6000u);
  EXPECT_EQ(*seg->value->data, expected(f, 6000, 3000));

  // The file has segments 0 to 2. By now this node knows the count, so the number can be refused
  // without another guess.
  auto past = run(l, node->fetch_segment(7));
  EXPECT_EQ(past->text(),
            "orvanta.immutable.downloader.common.BadSegmentNumberError: segnum=7, numsegs=3");
  // A fresh node learns the count first, then refuses the same way.
  auto fresh = download_node(grid, f);
  past = run(l, fresh->fetch_segment(7));
  EXPECT_THAT(past->text(), HasSubstr("segnum=7, numsegs=3"));
}

// --- missing and bad shares ------------------------------------------------------------

TEST(DownloadNode, DamagedSharesAreRoutedAround) {
  struct Case {
    const char* what;
    std::function<void(TestGrid&, const TestFile&)> damage;
  };
  // A file of three segments: block 0 of every share starts at byte 36.
  const std::vector<Case> cases = {
      {"deleted",
       [](TestGrid& g, const TestFile& f) {
         // Shares 2, 3 and 9 remain, exactly the three that decoding needs, so the download must
         // find each of them.
         for (int s : {0, 1, 4, 5, 6, 7, 8}) g.delete_share(f.si(), ShareNum(s));
       }},
      {"bit flipped in blocks",
       [](TestGrid& g, const TestFile& f) {
         // Shares 7, 8 and 9 stay whole. With blocks of 1000 bytes the steps of 400 spread the
         // damage over the segments: shares 0 to 2 are hit in block 0, 3 and 4 in block 1, 5 and 6
         // in block 2. A share can therefore deliver good blocks before it fails.
         for (int s = 0; s < 7; ++s)
           g.flip_bit(f.si(), ShareNum(s), 36 + static_cast<uint64_t>(s) * 400);
       }},
      {"bit flipped in hashes",
       [](TestGrid& g, const TestFile& f) {
         // Each of the first four shares is damaged in a different hash structure, so each must be
         // caught by a different check. Their positions depend on the file, hence the lookup in
         // its layout.
         const auto off = f.layout()->offsets();
         g.flip_bit(f.si(), ShareNum(0), off.crypttext_hash_tree + 40);
         g.flip_bit(f.si(), ShareNum(1), off.block_hashes + 5);
         g.flip_bit(f.si(), ShareNum(2), off.share_hashes + 10);
         g.flip_bit(f.si(), ShareNum(3), off.uri_extension + 30);
       }},
      {"truncated",
       [](TestGrid& g, const TestFile& f) {
         // Share 0 keeps its 36-byte header and no block data. Share 6 keeps 1836 bytes: block 0
         // and 800 bytes of block 1, so it fails only at the second segment.
         for (int s = 0; s < 7; ++s)
           g.truncate_share(f.si(), ShareNum(s), 36 + static_cast<uint64_t>(s) * 300);
       }},
      {"wrong versions",
       [](TestGrid& g, const TestFile& f) {
         for (int s = 0; s < 7; ++s) {
           // The version is the first four bytes of a share. Versions 1 and 2 are understood, so 3
           // and 0 are the nearest values on either side.
           g.overwrite(f.si(), ShareNum(s), 0, testing::big_endian(s % 2 == 0 ? 3 : 0, 4));
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new grid for each case keeps one kind of damage from adding to the next.
    DownloadFixture x;
    auto& [l, grid, f] = x;
    c.damage(grid, f);
    auto r = read(l, download_node(grid, f));
    ASSERT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(r.consumer->data, f.data);
  }
}

TEST(DownloadNode, TooFewSharesFailWithTheirTexts) {
  DownloadFixture x;
  auto& [l, grid, f] = x;
  // Leaves shares 0 and 1, one fewer than needed. Both deliver their blocks, which is why the
  // error lists them as complete.
  for (int s = 2; s < 10; ++s) grid.delete_share(f.si(), ShareNum(s));
  auto r = read(l, download_node(grid, f));
  ASSERT_TRUE(r.outcome->done);
  EXPECT_THAT(r.text(), HasSubstr("orvanta.interfaces.NotEnoughSharesError: ran out of shares: "
                                  "complete=sh0,sh1 pending= overdue= unused= need 3. "
                                  "Last failure: None"));
  // The consumer is released on failure too, not only after a full read.
  EXPECT_TRUE(r.consumer->unregistered);

  // With no share left at all the error is of another type. A new node is used because the first
  // one already knows shares 0 and 1.
  for (int s = 0; s < 2; ++s) grid.delete_share(f.si(), ShareNum(s));
  r = read(l, download_node(grid, f));
  EXPECT_EQ(r.text(), "orvanta.interfaces.NoSharesError: no shares (need 3). Last failure: None");
}

TEST(DownloadNode, TheLastFailureIsNamed) {
  DownloadFixture x;
  auto& [l, grid, f] = x;
  // The shares exist but none can be parsed, so the error ends with a cause, where merely missing
  // shares leave it at None.
  for (int s = 0; s < 10; ++s) grid.overwrite(f.si(), ShareNum(s), 0, testing::big_endian(3, 4));
  auto r = read(l, download_node(grid, f));
  EXPECT_THAT(r.text(), HasSubstr("need 3. Last failure: "
                                  "orvanta.immutable.layout.LayoutInvalid: unknown version 3 "
                                  "(I understand 1 and 2)"));
}

TEST(DownloadNode, EveryCorruptShareIsAdvisedEvenAfterTheDownloadGaveUp) {
  DownloadFixture x;
  auto& [l, grid, f] = x;
  // Byte 36 is the first of block 0, so each share is found corrupt on the first segment and no
  // three good blocks can be gathered.
  for (int s = 0; s < 10; ++s) grid.flip_bit(f.si(), ShareNum(s), 36);
  // The last two shares answer slowly: the download gives up while their
  // reads are still out.
  for (int s : {8, 9}) {
    grid.server(*grid.holder_of(f.si(), ShareNum(s)))
        .faults.set("read", FaultRule{.fault = Fault::slow, .seconds = 5});
  }
  auto node = download_node(grid, f);
  // The test lets go of its own reference once the read has started. From there the download's
  // unfinished work must keep the node alive until the late reports are sent, and no longer.
  std::weak_ptr<DownloadNode> watch = node;
  auto r = start_read(l, node);
  node.reset();
  testing::settle(l);
  EXPECT_THAT(r.text(), HasSubstr("NotEnoughSharesError"));
  // Steps of five seconds match the delay of a slow read, so reads that follow one another on the
  // same share each get their turn.
  for (int i = 0; i < 10; ++i) testing::advance(l, 5);
  for (int s = 0; s < 10; ++s) {
    const auto& log =
        grid.server(*grid.holder_of(f.si(), ShareNum(s))).counters.share(f.si(), ShareNum(s));
    // Exactly one report per share: the late answers are neither dropped with the failed download
    // nor reported twice.
    EXPECT_EQ(log.advisories.size(), 1u) << "share " << s;
  }
  EXPECT_TRUE(watch.expired());
}

TEST(DownloadNode, AFailedSegmentDoesNotStallTheOthers) {
  // The uploader recorded a wrong hash for segment 1: its blocks all prove
  // out, the decoded segment does not.
  auto file = DownloadFixture::three_segments();
  file.segment_hashes[1] = Bytes(32, 7);
  // Sealing has to follow the changed hash, so that what lies above it agrees with it. The failure
  // then shows up as segment 1's own hash and not as a broken share.
  testing::seal_test_file(file);
  DownloadFixture x(std::move(file));
  auto& [l, grid, f] = x;
  auto node = download_node(grid, f);
  auto bad = read(l, node, 3000, 10);
  EXPECT_THAT(bad.text(),
              HasSubstr("BadCiphertextHashError: hash failure in ciphertext_hash_tree: segnum=1"));
  // The same node reads the segments on both sides of the failed one, so the failure must leave
  // neither its queue nor its shares unusable.
  for (uint64_t off : {uint64_t(0), uint64_t(6000)}) {
    auto r = read(l, node, off, 3000);
    ASSERT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(r.consumer->data, expected(f, off, 3000));
  }
  EXPECT_EQ(node->download_status()->get_status(), "idle; errors on segment 1");
}

// --- finding shares ------------------------------------------------------------------------

TEST(DownloadNode, ServersThatNeverAnswerBecomeOverdue) {
  // The last argument keeps the fixture from placing the shares, because this test needs them at
  // the end of the file's server order.
  DownloadFixture x(DownloadFixture::three_segments(), 20, false);
  auto& [l, grid, f] = x;
  const auto order = grid.permuted(f.si());
  // The first ten servers in the file's order hold nothing and never answer.
  std::map<int, int> where;
  // Share s goes to the server at place 10 + s, behind the ten silent ones.
  for (int s = 0; s < 10; ++s) where[s] = order[10 + s];
  store_shares(grid, f, where);
  for (int i = 0; i < 10; ++i)
    grid.server(order[i]).faults.set("get_buckets", Fault::never_answers);
  auto node = download_node(grid, f);
  auto r = start_read(l, node);
  testing::settle(l);
  EXPECT_FALSE(r.outcome->done);
  // The silent servers take up the whole allowance of ten queries, so the servers that do hold
  // shares have not been asked yet.
  EXPECT_EQ(node->finder()->pending_count(), 10u);
  for (int i = 10; i < 20; ++i) EXPECT_EQ(grid.server(order[i]).counters.calls["get_buckets"], 0);
  // After ten seconds the silent queries move from pending to overdue. That frees their places,
  // and the download finishes with the servers behind them.
  testing::advance(l, 10);
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.consumer->data, f.data);
  EXPECT_EQ(node->finder()->overdue_count(), 10u);
}

TEST(DownloadNode, NoTimerOutlivesTheDownload) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed" : "done");
    auto file = DownloadFixture::three_segments();
    if (fails) {
      // The decoded segment does not prove out.
      file.segment_hashes[0] = Bytes(32, 7);
      testing::seal_test_file(file);
    }
    DownloadFixture x(std::move(file));
    auto& [l, grid, f] = x;
    // Two servers never answer; the others' shares suffice.
    for (int s : {0, 1})
      grid.server(*grid.holder_of(f.si(), ShareNum(s)))
          .faults.set("get_buckets", Fault::never_answers);
    auto node = download_node(grid, f);
    // Ten bytes need segment 0 only, the one whose recorded hash is wrong in the failing round.
    auto r = read(l, node, 0, 10);
    ASSERT_TRUE(r.outcome->done);
    EXPECT_EQ(r.ok(), !fails) << r.text();
    EXPECT_EQ(node->finder()->pending_count(), 2u);
    // What is left are the two servers' own hanging calls.
    const auto left = l.clock.pending_calls();
    EXPECT_EQ(left.size(), 2u);
    // A server that never answers is a call due far in the future. A timer left behind by the
    // finder would be due within seconds, so it would break both the count and this check.
    for (const auto& c : left) EXPECT_GT(c.time(), l.clock.now() + 1e6);
  }
}

TEST(DownloadNode, AtMostTenQueriesAreOutstanding) {
  DownloadFixture x(encode_test_file(random_bytes(5000, 11), 3, 10), 15);
  auto& [l, grid, f] = x;
  for (int i = 0; i < 15; ++i) {
    grid.server(i).faults.set("get_buckets", FaultRule{.fault = Fault::slow, .seconds = 5});
  }
  auto node = download_node(grid, f);
  auto r = start_read(l, node);
  testing::settle(l);
  EXPECT_EQ(node->finder()->pending_count(), 10u);
  // The ten slow servers answer together at five seconds.
  testing::advance(l, 5);
  ASSERT_TRUE(r.ok()) << r.text();
  int asked = 0;
  // Summed over the grid because the file's order, not the server number, decides who is asked
  // first.
  for (int i = 0; i < 15; ++i) asked += grid.server(i).counters.calls["get_buckets"];
  // The first answers held shares: nobody else was asked.
  EXPECT_EQ(asked, 10);
}

TEST(DownloadNode, SharesOnOneServerAreUsedOnlyWhenNeeded) {
  auto f = encode_test_file(random_bytes(5000, 11), 3, 4);
  struct Case {
    const char* what;
    std::vector<int> holders;  // by share number: position in the file's order
    std::set<int> used;        // the shares whose blocks were read
  };
  const std::vector<Case> cases = {
      // A (slow) holds 0 and 1, B holds 2, C holds 3: A serves one share.
      {"three servers", {0, 0, 1, 2}, {0, 2, 3}},
      // Without C, B must serve two shares, A one.
      {"two servers", {0, 0, 1, 1}, {0, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loop l;
    TestGrid grid(l, {.servers = 4});
    const auto order = grid.permuted(f.si());
    std::map<int, int> where;
    // For the first case shares 0 and 1 go to the first server in the file's order, share 2 to the
    // second and share 3 to the third.
    for (int s = 0; s < 4; ++s) where[s] = order[static_cast<size_t>(c.holders[s])];
    store_shares(grid, f, where);
    // The server with shares 0 and 1 answers last, when the others have already offered theirs, so
    // the choice is made with its shares as late arrivals.
    grid.server(order[0]).faults.set("get_buckets", FaultRule{.fault = Fault::slow, .seconds = 1});
    auto r = start_read(l, download_node(grid, f));
    testing::advance(l, 1);
    ASSERT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(r.consumer->data, f.data);
    std::set<int> used;
    for (int s = 0; s < 4; ++s) {
      // One read of whatever kind counts as use, so share 1 must be left wholly untouched in both
      // cases.
      if (!grid.server(where[s]).counters.share(f.si(), ShareNum(s)).reads.empty()) used.insert(s);
    }
    EXPECT_EQ(used, c.used);
  }
}

// --- the queue, the consumer, stopping -----------------------------------------------------------

TEST(DownloadNode, CancellingTheOnlyRequestStartsTheNextOne) {
  DownloadFixture x;
  auto& [l, grid, f] = x;
  auto node = download_node(grid, f);
  // Finding shares and learning the segment size is done first. The faults set next then hit block
  // reads alone.
  ASSERT_TRUE(run(l, node->get_segsize())->ok());
  for (int i = 0; i < 10; ++i) grid.server(i).faults.set("read", Fault::never_answers);
  bool first_called = false;
  auto first =
      node->get_segment(1, [&](std::exception_ptr, const SegmentResult&) { first_called = true; });
  std::optional<SegmentResult> second;
  // The returned handle is dropped here, which does not cancel the request: its result still
  // arrives below.
  node->get_segment(2, [&](std::exception_ptr e, const SegmentResult& r) {
    if (!e) second = r;
  });
  testing::settle(l);
  // Cleared before the cancel, so that the second request's reads are answered. Those of the first
  // are already out and stay hanging, so only the cancel can let the queue move on.
  for (int i = 0; i < 10; ++i) grid.server(i).faults.clear("read");
  first->cancel();
  testing::settle(l);
  // A cancelled request gets no callback, not even one with an error.
  EXPECT_FALSE(first_called);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->data, expected(f, 6000, 3000));
}

TEST(DownloadNode, PauseResumeAndStop) {
  DownloadFixture x;
  auto& [l, grid, f] = x;
  auto node = download_node(grid, f);
  ASSERT_TRUE(run(l, node->get_segsize())->ok());

  // Learning the segment size may have recorded requests already, so the test counts from here.
  const size_t asked_before = node->download_status()->segment_events().size();
  auto c = std::make_shared<TestConsumer>();
  c->on_write = [](TestConsumer& self) {
    if (self.writes == 1) self.producer->pauseProducing();
  };
  auto r = l.spawn(node->read(c));
  testing::settle(l);
  // Paused after the first segment: the one read ahead waits unwritten,
  // and nothing more is fetched.
  EXPECT_FALSE(r->done);
  EXPECT_EQ(c->data, expected(f, 0, 3000));
  EXPECT_EQ(node->download_status()->segment_events().size(), asked_before + 2);
  EXPECT_EQ(node->download_status()->get_status(), "idle");
  // Progress counts bytes written to the consumer. The segment read ahead does not show until it
  // is delivered.
  EXPECT_EQ(node->download_status()->get_progress(), 3000.0 / 9000.0);
  // These two seconds pass between pause and resume, and they are the paused_time expected below.
  l.clock.advance(2);
  c->producer->resumeProducing();
  testing::settle(l);
  ASSERT_TRUE(r->ok()) << r->text();
  EXPECT_EQ(c->data, f.data);
  EXPECT_EQ(node->download_status()->read_events().back().paused_time, 2.0);

  auto stopped = std::make_shared<TestConsumer>();
  // Stopping inside the first write lets that segment through and nothing after it. The node was
  // used by the read before and must end inactive again.
  stopped->on_write = [](TestConsumer& self) { self.producer->stopProducing(); };
  auto s = run(l, node->read(stopped));
  EXPECT_EQ(s->text(), "orvanta.interfaces.DownloadStopped: our Consumer called stopProducing()");
  EXPECT_EQ(stopped->data, expected(f, 0, 3000));
  EXPECT_FALSE(node->download_status()->get_active());
}

TEST(DownloadNode, AConsumerFailureFailsTheRead) {
  DownloadFixture x;
  auto& [l, grid, f] = x;
  auto c = std::make_shared<TestConsumer>();
  // The exception leaves the consumer inside a write. It must come out of the read with its type
  // and text unchanged, not as a download error.
  c->on_write = [](TestConsumer&) { throw ValueError("disk full"); };
  auto r = run(l, download_node(grid, f)->read(c));
  EXPECT_EQ(r->text(), "ValueError: disk full");
  EXPECT_TRUE(c->unregistered);
}

// Keeps weak references, so registering does not prolong a node's life, and stop() passes over
// those already gone.
struct TestTerminator : ITerminator {
  std::vector<std::weak_ptr<IStoppable>> registered;
  void register_(std::weak_ptr<IStoppable> o) override { registered.push_back(std::move(o)); }
  void stop() {
    for (auto& w : registered) {
      if (auto o = w.lock()) o->stop();
    }
  }
};

TEST(DownloadNode, TheTerminatorStopsTheDownload) {
  DownloadFixture x;
  auto& [l, grid, f] = x;
  // With no server answering, the read cannot end by itself and the terminator alone can finish
  // it.
  for (int i = 0; i < 10; ++i) grid.server(i).faults.set("get_buckets", Fault::never_answers);
  auto terminator = std::make_shared<TestTerminator>();
  auto node = download_node(grid, f, nullptr, terminator);
  auto r = start_read(l, node);
  testing::settle(l);
  EXPECT_FALSE(r.outcome->done);
  terminator->stop();
  testing::settle(l);
  EXPECT_THAT(r.text(), HasSubstr("DownloadStopped"));
  EXPECT_TRUE(r.consumer->unregistered);
  // Stopping is final for the node: a later read fails at once instead of searching again.
  EXPECT_THAT(read(l, node).text(), HasSubstr("DownloadStopped"));
}

// --- the status record --------------------------------------------------------------------

TEST(DownloadNode, TheStatusRecordsEveryStepCompactly) {
  DownloadFixture x(encode_test_file(random_bytes(60000, 11), 3, 10, 1500));
  auto& [l, grid, f] = x;
  auto node = download_node(grid, f);
  ASSERT_TRUE(read(l, node).ok());
  const auto& ds = *node->download_status();
  EXPECT_EQ(ds.read_events().size(), 1u);
  EXPECT_EQ(ds.read_events()[0].bytes_returned, 60000u);
  // 60000 bytes in segments of 1500 make 40. The wrong first guess costs nothing extra here, since
  // the read starts at offset 0 and segment 0 is right under either size.
  EXPECT_EQ(ds.segment_events().size(), f.sizes.num_segments);
  EXPECT_GE(ds.dyhb_requests().size(), 1u);
  for (const auto& e : ds.segment_events()) EXPECT_EQ(e.success, 1);
  for (const auto& e : ds.block_requests()) EXPECT_EQ(e.success, 1);
  // Records grow by a small constant per segment.
  const size_t records = ds.misc_events().size() + ds.block_requests().size() +
                         ds.segment_events().size() + ds.dyhb_requests().size();
  // For 40 segments the limit is 1600 records in total, which fails if records start to grow with
  // the square of the count.
  EXPECT_LT(records, 40 * f.sizes.num_segments);
  EXPECT_EQ(ds.get_status(), "idle");
  EXPECT_EQ(ds.get_progress(), 1.0);
}

}  // namespace
}  // namespace orvanta::immutable::downloader
