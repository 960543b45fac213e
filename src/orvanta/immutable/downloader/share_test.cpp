/*
 * Runs whole downloads against a test grid and then judges the share readers by what is left
 * behind: the file bytes, the node's list of shares with their death reasons, and each server's
 * log of reads and corruption advisories. A test usually encodes a file, damages shares or sets
 * server behaviour, creates the node and reads through it. Damage and server limits are in place
 * before the node is made, so they already hold at the first contact. The event loop is driven
 * explicitly, so block events can be checked only after it has run. Two tests also ask a share for
 * blocks directly after the read.
 */
#include "orvanta/immutable/downloader/share.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvanta/immutable/downloader/node.h"
#include "orvanta/testing/immutable.h"

namespace orvanta::immutable::downloader {
namespace {

using testing::big_endian;
using testing::DownloadFixture;
using testing::encode_test_file;
using testing::Fault;
using ::testing::HasSubstr;
using testing::random_bytes;
using testing::run;
using ::testing::StartsWith;
using testing::TestFile;
using testing::TestGrid;
using util::testing::Loop;

using Reads = std::vector<std::pair<uint64_t, uint64_t>>;

// Returns null when the node holds no share of that number, so callers must assert the result
// before using it. If several copies share a number, the first in the node's list wins.
std::shared_ptr<Share> share_of(const DownloadNode& node, int shnum) {
  for (const auto& s : node.shares()) {
    if (s->shnum().value() == shnum) return s;
  }
  return nullptr;
}

// The reason is null while a share lives, so that case gets its own word; a failed substring match
// then prints "alive" instead of describing a null exception.
std::string dead_text(const Share& s) {
  return s.dead_reason() ? util::describe_failure(s.dead_reason()) : "alive";
}

// The result covers only whether the read succeeded. Wrong data still fails the test through
// EXPECT_EQ, but does not stop a caller that wraps this in ASSERT_TRUE.
bool read_ok(Loop& l, const std::shared_ptr<DownloadNode>& node, const TestFile& f) {
  auto r = testing::read(l, node);
  EXPECT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.consumer->data, f.data);
  return r.ok();
}

void all_servers(TestGrid& grid, const std::function<void(testing::GridServer&)>& set) {
  for (int i = 0; i < grid.size(); ++i) set(grid.server(i));
}

// Without overrun the reader cannot gamble on a guessed layout, because a read past the end would
// be refused. It must learn the version first, then the offsets, and only then ask for anything
// else.
TEST(Share, ServersWithoutOverrunGetTheHeaderThenOnlyRangesInside) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    Loop l;
    TestGrid grid(l, {.servers = 10});
    auto f = encode_test_file(random_bytes(9000, 4), 3, 10, 3000);
    for (int s = 0; s < 10; ++s)
      grid.store_share(grid.permuted(f.si())[s], f.si(), ShareNum(s), f.share_bytes(s, version));
    grid.refuse_read_overrun();
    auto node = download_node(grid, f);
    ASSERT_TRUE(read_ok(l, node, f));
    const uint64_t length = f.share_bytes(0, version).size();
    int used = 0;
    for (int i = 0; i < grid.size(); ++i) {
      for (const auto& [share, log] : grid.server(i).counters.shares) {
        if (log.reads.empty()) continue;
        ++used;
        ASSERT_GE(log.reads.size(), 2u);
        EXPECT_EQ(log.reads[0], std::make_pair(uint64_t(0), uint64_t(4)));
        // The second read is the offset table, whose place depends on the version. Version 1 has
        // three 4-byte fields before six 4-byte offsets, giving bytes 12 to 36; version 2 has a
        // 4-byte version and two 8-byte fields before six 8-byte offsets, giving 20 to 68.
        EXPECT_EQ(log.reads[1], version == 1 ? std::make_pair(uint64_t(12), uint64_t(24))
                                             : std::make_pair(uint64_t(20), uint64_t(48)));
        for (auto [off, len] : log.reads) EXPECT_LE(off + len, length);
      }
    }
    // Any three of the ten shares rebuild a segment, so at least three must have been read. This
    // also keeps the loop above from passing on empty logs.
    EXPECT_GE(used, 3);
  }
}

TEST(Share, FirstContactWithATolerantServerReadsSpeculatively) {
  DownloadFixture x(encode_test_file(random_bytes(5000, 4), 3, 10));
  auto& [l, grid, f] = x;
  auto node = download_node(grid, f);
  ASSERT_TRUE(read_ok(l, node, f));
  // The first share's first round reads the header with its first block,
  // and the guessed extension block region (past the share's end): a small
  // file's share needs no second round.
  auto first = node->shares().front();
  const int shnum = first->shnum().value();
  const auto& log =
      grid.server(*grid.holder_of(f.si(), ShareNum(shnum))).counters.share(f.si(), ShareNum(shnum));
  const uint64_t length = f.share_bytes(shnum).size();
  ASSERT_FALSE(log.reads.empty());
  EXPECT_EQ(log.reads[0].first, 0u);
  // A read this long from offset 0 goes far beyond the 36-byte header, which shows that block data
  // was requested before the header had been seen.
  EXPECT_GE(log.reads[0].second, 1024u);
  EXPECT_LE(log.reads.size(), 2u);
  // What the short speculative read missed is known unavailable, harmlessly.
  EXPECT_TRUE(first->is_alive());
  EXPECT_FALSE(first->unavailable().empty());
  // The first missing span starts at or after the share's length, so no byte that really exists
  // was written off as unavailable.
  EXPECT_GT(first->unavailable().begin()->first, length - 1);
}

TEST(Share, BadHeadersAbandonTheShareBeforeAnyOtherRead) {
  struct Header {
    const char* what;
    std::function<void(Bytes&)> edit;
    const char* text;
  };
  // Adds delta to the 4-byte big-endian number at `at`, in place. Used on the version 1 offset
  // table, where moving one offset resizes the region before it.
  auto field = [](Bytes& h, uint64_t at, int64_t delta) {
    const uint64_t v = storage::get_u32(h, at) + static_cast<uint64_t>(delta);
    const Bytes b = big_endian(v, 4);
    for (int i = 0; i < 4; ++i) h.set(at + static_cast<size_t>(i), b[static_cast<size_t>(i)]);
  };
  // Region sizes are differences of neighbouring offsets. The share hashes run from the offset at
  // 28 to the one at 32 and take 5 entries of 34 bytes, 170 in all: raising the end by 1 gives
  // 171, by 34 gives 204, and raising the start by 1000 gives -830. The block hashes, from the
  // offset at 24 to the one at 28, take 7 hashes of 32 bytes, 224 in all, so a start 1 later
  // leaves 223.
  const std::vector<Header> headers = {
      {"share hashes not a multiple of 34", [&](Bytes& h) { field(h, 32, 1); },
       "LayoutInvalid: share hashes malformed -- should be a multiple of 34 bytes -- not 171"},
      {"share hashes longer than N shares need", [&](Bytes& h) { field(h, 32, 34); },
       "LayoutInvalid: share hashes malformed -- should be 170 bytes -- not 204"},
      {"share hashes before block hashes end", [&](Bytes& h) { field(h, 28, 1000); },
       "LayoutInvalid: share hashes malformed -- should be a multiple of 34 bytes -- not -830"},
      {"block hashes not a multiple of 32", [&](Bytes& h) { field(h, 24, 1); },
       "LayoutInvalid: block hashes malformed -- should be a multiple of 32 bytes -- not 223"},
      {"version 3", [&](Bytes& h) { h.set(3, 3); },
       "LayoutInvalid: unknown version 3 (I understand 1 and 2)"},
  };
  for (const auto& c : headers) {
    SCOPED_TRACE(c.what);
    DownloadFixture x;
    auto& [l, grid, f] = x;
    // Speculative reads would reach past the header before it could be rejected, and the 36-byte
    // bound below would then fail.
    all_servers(grid, [](auto& x) { x.tolerates_read_overrun = false; });
    // Every share's header is damaged the same way: each is abandoned after
    // reading only its header.
    for (int s = 0; s < 10; ++s) {
      // Each share starts from a fresh copy of the good header, so the edits do not add up from
      // one share to the next.
      Bytes h = f.layout()->header();
      c.edit(h);
      grid.overwrite(f.si(), ShareNum(s), 0, h);
    }
    auto node = download_node(grid, f);
    EXPECT_THAT(testing::read(l, node).text(), HasSubstr(c.text));
    ASSERT_FALSE(node->shares().empty());
    for (const auto& s : node->shares()) {
      EXPECT_THAT(dead_text(*s), HasSubstr(c.text));
      const auto& log =
          grid.server(*grid.holder_of(f.si(), s->shnum())).counters.share(f.si(), s->shnum());
      for (auto [off, len] : log.reads) EXPECT_LE(off + len, 36u) << off << "+" << len;
    }
  }
}

// One bad share among ten must not fail the download: the file still reads correctly, while share
// 0 keeps the reason it was dropped.
TEST(Share, OneBadShareIsAbandonedWithItsReason) {
  struct Case {
    const char* what;
    std::function<Bytes(const TestFile&)> share0;
    const char* text;
  };
  const std::vector<Case> cases = {
      // Its ciphertext hashes begin 32 bytes late: the regions' sizes still
      // pass the checks that need no extension block.
      {"offsets off the file's layout",
       [](const TestFile& f) {
         // The 4-byte offset at 20 is where the ciphertext hash tree begins. Only this one moves,
         // so the block hash and share hash regions keep their expected sizes.
         Bytes b = f.share_bytes(0);
         const Bytes moved = big_endian(storage::get_u32(b, 20) + 32, 4);
         for (size_t i = 0; i < 4; ++i) b.set(20 + i, moved[i]);
         return b;
       },
       "LayoutInvalid: share offsets do not match the file's layout (version 1)"},
      // Share 3's bytes stored as share 0: a valid chain, for another leaf.
      {"another share's chain", [](const TestFile& f) { return f.share_bytes(3); },
       "NotEnoughHashesError: share hash chain does not reach sh0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DownloadFixture x(DownloadFixture::three_segments(), 10, false);
    auto& [l, grid, f] = x;
    const auto order = grid.permuted(f.si());
    // Share 0 goes to the first server in the file's permuted order. The checks below need the
    // download to have picked it up, which a later place would make less likely.
    for (int s = 0; s < 10; ++s)
      grid.store_share(order[s], f.si(), ShareNum(s), s == 0 ? c.share0(f) : f.share_bytes(s));
    auto node = download_node(grid, f);
    ASSERT_TRUE(read_ok(l, node, f));
    auto s0 = share_of(*node, 0);
    ASSERT_TRUE(s0);
    EXPECT_THAT(dead_text(*s0), HasSubstr(c.text));
  }
}

// The length prefix comes from the server, so the limit is tested on both sides: 2000 is refused,
// 1999 passes.
TEST(Share, ExtensionBlockLengthsFromTheServerAreBounded) {
  struct Case {
    uint64_t length;
    const char* text;
  };
  const std::vector<Case> cases = {
      {2000, "RidiculouslyLargeURIExtensionBlock: 2000"},
      {0xffffffff, "RidiculouslyLargeURIExtensionBlock: 4294967295"},
      // Accepted as a length: the block is asked for, and the share ends first.
      {1999, "DataUnavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    DownloadFixture x;
    auto& [l, grid, f] = x;
    const uint64_t at = f.layout()->offsets().uri_extension;
    for (int s = 0; s < 10; ++s) grid.overwrite(f.si(), ShareNum(s), at, big_endian(c.length, 4));
    auto node = download_node(grid, f);
    EXPECT_THAT(testing::read(l, node).text(), HasSubstr(c.text));
    for (int i = 0; i < grid.size(); ++i) {
      for (const auto& [share, log] : grid.server(i).counters.shares) {
        // Holds in every case, so even a claimed length of 4294967295 never becomes the size of a
        // read.
        for (auto [off, len] : log.reads) EXPECT_LT(len, 4096u);
        // Only a refused length is expected to give an advisory that starts at the prefix itself.
        // With 1999 the share dies later, for want of bytes, so its advisories are left unchecked.
        // Servers that were never read from have nothing to report.
        if (c.length >= 2000 && !log.reads.empty()) {
          ASSERT_EQ(log.advisories.size(), 1u);
          EXPECT_THAT(log.advisories[0], StartsWith(fmt::format("corruption in share[{}-", at)));
        }
      }
    }
  }
}

TEST(Share, MissingNeededBytesAreDataUnavailable) {
  DownloadFixture x;
  auto& [l, grid, f] = x;
  // Every share ends inside its block hashes.
  const uint64_t cut = f.layout()->offsets().block_hashes + 40;
  // The cut leaves one whole 32-byte block hash and 8 bytes of the next. Headers and blocks stay
  // readable, but the hashes needed to prove a block cannot all be had.
  for (int s = 0; s < 10; ++s) grid.truncate_share(f.si(), ShareNum(s), cut);
  auto node = download_node(grid, f);
  EXPECT_THAT(testing::read(l, node).text(), HasSubstr("DataUnavailable: need len="));
  for (const auto& s : node->shares()) {
    EXPECT_THAT(dead_text(*s), HasSubstr("but will never get it"));
    EXPECT_TRUE(s->had_corruption());
  }
}

// Each answer carries 77 bytes nobody asked for. They must neither spoil the data nor kill the
// share, whether or not the server tolerates overrun.
TEST(Share, AnswersLongerThanAskedAreCut) {
  for (bool overrun : {true, false}) {
    DownloadFixture x;
    auto& [l, grid, f] = x;
    all_servers(grid, [&](auto& x) {
      x.faults.set("read", testing::FaultRule{.fault = Fault::returns_more, .extra_bytes = 77});
      x.tolerates_read_overrun = overrun;
    });
    auto node = download_node(grid, f);
    ASSERT_TRUE(read_ok(l, node, f));
    for (const auto& s : node->shares()) EXPECT_TRUE(s->is_alive()) << s->to_string();
  }
}

// Proven hashes belong to the share number and the file, not to one copy, so a second copy can
// take over without fetching them again.
TEST(Share, CopiesOfOneShareNumberShareTheirProvenHashes) {
  Loop l;
  TestGrid grid(l, {.servers = 2});
  // k = 1: every segment comes from share 0, stored on both servers.
  auto f = encode_test_file(random_bytes(12000, 4), 1, 2, 3000);
  grid.store_share(0, f.si(), ShareNum(0), f.share_bytes(0));
  grid.store_share(1, f.si(), ShareNum(0), f.share_bytes(0));
  auto node = download_node(grid, f);
  ASSERT_TRUE(testing::read(l, node, 0, 3000).ok());
  // Which of the two servers is tried first is not fixed here, so it is worked out from the read
  // logs.
  const int first = grid.server(0).counters.share(f.si(), ShareNum(0)).reads.empty() ? 1 : 0;
  const int second = 1 - first;
  EXPECT_TRUE(grid.server(second).counters.share(f.si(), ShareNum(0)).reads.empty());
  // The first copy's server fails from now on; the second copy serves the
  // rest without asking for any hash the first one proved.
  grid.server(first).faults.set("read", Fault::remote_failure);
  auto r = testing::read(l, node, 3000);
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.consumer->data, testing::expected(f, 3000, std::nullopt));
  // Segment 0 proved nodes 2, 3 and 4 of both four-leaf trees, and the
  // share's chain.
  const auto off = f.layout()->offsets();
  const auto& reads = grid.server(second).counters.share(f.si(), ShareNum(0)).reads;
  ASSERT_FALSE(reads.empty());
  // With four leaves the root is node 0 and segment 0's leaf is node 3, proved with its sibling 4
  // and its uncle 2. At 32 bytes a node they fill bytes 64 to 160 of each tree, and no read may
  // overlap that range.
  for (auto [o, len] : reads) {
    for (uint64_t tree : {off.crypttext_hash_tree, off.block_hashes}) {
      EXPECT_FALSE(o < tree + 5 * 32 && o + len > tree + 2 * 32) << o << "+" << len;
    }
    // The share hash chain lies between these two offsets; the first copy proved it, so no read
    // may touch it.
    EXPECT_FALSE(o < off.uri_extension && o + len > off.share_hashes) << o << "+" << len;
  }
}

// Asking for a segment that does not exist is the caller's mistake, not the server's: the stream
// gets a single BADSEGNUM and the share stays usable.
TEST(Share, BlockEventsForSegmentsPastTheEnd) {
  DownloadFixture x;
  auto& [l, grid, f] = x;
  auto node = download_node(grid, f);
  ASSERT_TRUE(read_ok(l, node, f));
  auto share = node->shares().front();
  std::vector<BlockState> seen;
  auto stream = share->get_block(7);
  stream->subscribe([&](const BlockEvent& e) { seen.push_back(e.state); });
  // Events arrive on later loop turns, so nothing can have been seen until the loop runs.
  testing::settle(l);
  EXPECT_EQ(seen, std::vector<BlockState>{BlockState::BADSEGNUM});
  EXPECT_TRUE(share->is_alive());
}

TEST(Share, ACorruptBlockIsReportedAndTheShareServesOtherSegments) {
  // Small blocks are hashed on the loop, large ones on the CPU pool.
  for (uint64_t block : {uint64_t{1000}, uint64_t{48000}}) {
    SCOPED_TRACE(block);
    // Three blocks make a segment and the data is nine blocks long, so there are three segments
    // and each share holds three blocks of exactly `block` bytes.
    DownloadFixture x(encode_test_file(random_bytes(9 * block, 11), 3, 10, 3 * block));
    auto& [l, grid, f] = x;
    // Block 0 of shares 0 to 6 is damaged; block 1 of every share is intact.
    for (int s = 0; s < 7; ++s) grid.flip_bit(f.si(), ShareNum(s), 36 + 500);
    auto node = download_node(grid, f);
    ASSERT_TRUE(read_ok(l, node, f));
    int reported = 0;
    for (const auto& s : node->shares()) {
      const auto& log =
          grid.server(*grid.holder_of(f.si(), s->shnum())).counters.share(f.si(), s->shnum());
      if (log.advisories.empty()) continue;
      ++reported;
      ASSERT_EQ(log.advisories.size(), 1u);
      // The advisory names the whole block, not the flipped spot, since a hash mismatch cannot
      // locate the damage: 36 to 1036 for the small size.
      EXPECT_THAT(log.advisories[0],
                  StartsWith("corruption in share[36-" + std::to_string(36 + block) + "): "));
      // A bad block costs only that block. The share remembers the corruption but is not
      // abandoned, unlike one with a bad header.
      EXPECT_TRUE(s->is_alive());
      EXPECT_TRUE(s->had_corruption());
      // It still serves another segment.
      std::vector<BlockState> seen;
      s->get_block(1)->subscribe([&](const BlockEvent& e) { seen.push_back(e.state); });
      testing::settle(l);
      EXPECT_EQ(seen, std::vector<BlockState>{BlockState::COMPLETE}) << s->to_string();
    }
    // Without this the test would pass if the download had happened to use only the intact shares.
    EXPECT_GE(reported, 1);
  }
}

}  // namespace
}  // namespace orvanta::immutable::downloader
