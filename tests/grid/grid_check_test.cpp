// Checks, verifications and repairs on a grid of storage processes, with
// shares damaged on the storage nodes' disks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "grid/grid_shares.h"
#include "orvanta/hashtree.h"
#include "orvanta/testing/immutable.h"
#include "orvanta/util/hashutil.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// A file of five segments: four of 4098 bytes (4096 rounded up to a
// multiple of k) and one of 3608, padded to 3609.
constexpr uint64_t FILE_SIZE = 20000;
constexpr uint64_t BLOCK_SIZE = 4098 / 3;
constexpr uint64_t TAIL_BLOCK_SIZE = 3609 / 3;
constexpr int SEGMENTS = 5;

// The share data of every share file of the file.
std::map<fs::path, Bytes> share_contents(SharedGrid& g, const std::string& cap) {
  std::map<fs::path, Bytes> out;
  for (const auto& [shnum, paths] : g.shares(cap)) {
    for (const fs::path& p : paths) out[p] = read_share_data(p);
  }
  return out;
}

std::vector<int> shnums(const std::vector<ShareLocator>& shares) {
  std::vector<int> out;
  for (const auto& s : shares) out.push_back(s.shnum.value());
  return out;
}

std::string failure_of(const std::function<void()>& op) {
  try {
    op();
  } catch (...) {
    return platform::describe_failure(std::current_exception());
  }
  return "no failure";
}

// Five storage nodes, each holding one share of a 3-of-5 file; the client
// uploads in small segments, so that every share has a block hash tree of
// several levels.
class GridCheck : public ::testing::Test {
 protected:
  static inline std::unique_ptr<SharedGrid> g;
  static void SetUpTestSuite() {
    g = std::make_unique<SharedGrid>(5, 3, 4, 5);
    g->set_client_config("shares._max_immutable_segment_size_for_testing", "4096");
    g->start_client();
  }
  static void TearDownTestSuite() { g.reset(); }

  void SetUp() override {
    data = random_bytes(FILE_SIZE, seed++);
    cap = g->client().upload(data, /*convergent=*/false);
    ASSERT_EQ(g->shares(cap).size(), 5u);
  }

  static inline uint32_t seed = 1;
  Bytes data;
  std::string cap;
};

TEST_F(GridCheck, AFlippedBitIsFoundByVerifyButNotByCheck) {
  const fs::path share = g->share(cap, 2);
  flip_share_bit(share.string(), offsets_of(share).data + BLOCK_SIZE + 7);

  auto plain = g->client().check(cap, /*verify=*/false);
  EXPECT_TRUE(plain->is_healthy());
  EXPECT_EQ(plain->get_share_counter_good(), 5);
  EXPECT_TRUE(plain->get_corrupt_shares().empty());

  auto verified = g->client().check(cap, /*verify=*/true);
  EXPECT_FALSE(verified->is_healthy());
  EXPECT_TRUE(verified->is_recoverable());
  EXPECT_EQ(verified->get_share_counter_good(), 4);
  EXPECT_EQ(verified->get_summary(), "Not Healthy: 4 shares (enc 3-of-5)");
  ASSERT_EQ(shnums(verified->get_corrupt_shares()), std::vector<int>{2});
  EXPECT_EQ(verified->get_corrupt_shares()[0].server->get_nickname(),
            g->grid().storage(g->holder(cap, 2)).name);
  EXPECT_TRUE(verified->get_incompatible_shares().empty());
}

TEST_F(GridCheck, AnIncompatibleShareVersionIsNeitherGoodNorCorrupt) {
  overwrite_share(g->share(cap, 1).string(), 0, big_endian(3, 4));
  auto verified = g->client().check(cap, /*verify=*/true);
  EXPECT_EQ(shnums(verified->get_incompatible_shares()), std::vector<int>{1});
  EXPECT_TRUE(verified->get_corrupt_shares().empty());
  EXPECT_EQ(verified->get_share_counter_good(), 4);
  EXPECT_TRUE(verified->is_recoverable());
}

TEST_F(GridCheck, ASelfConsistentForgedBlockTreeIsCorrupt) {
  // Share 3 gets other blocks and the block hash tree of those blocks:
  // every block proves out against the tree, only the share hash chain
  // (the tree's root as share 3's leaf) exposes them.
  const fs::path share = g->share(cap, 3);
  const auto off = offsets_of(share);
  ASSERT_EQ(off.plaintext_hash_tree - off.data, (SEGMENTS - 1) * BLOCK_SIZE + TAIL_BLOCK_SIZE);
  const auto tree_of = [](const Bytes& blocks) {
    std::vector<Bytes> leaves;
    for (int s = 0; s < SEGMENTS; ++s) {
      const uint64_t size = s == SEGMENTS - 1 ? TAIL_BLOCK_SIZE : BLOCK_SIZE;
      leaves.push_back(util::block_hash(blocks.view().substr(s * BLOCK_SIZE, size)));
    }
    const HashTree tree(leaves);
    Bytes out;
    for (const Bytes& node : tree.nodes()) out.append(node);
    return out;
  };
  const Bytes original = read_share_data(share);
  Bytes blocks = original.substr(off.data, off.plaintext_hash_tree - off.data);
  // The tree is built as the uploader built the share's own.
  ASSERT_TRUE(tree_of(blocks) ==
              original.substr(off.block_hashes, off.share_hashes - off.block_hashes));
  for (size_t i = 0; i < blocks.size(); ++i) blocks.set(i, blocks[i] ^ 0x5a);
  const Bytes tree = tree_of(blocks);
  overwrite_share(share.string(), off.data, blocks);
  overwrite_share(share.string(), off.block_hashes, tree);

  auto verified = g->client().check(cap, /*verify=*/true);
  EXPECT_EQ(shnums(verified->get_corrupt_shares()), std::vector<int>{3});
  EXPECT_EQ(verified->get_share_counter_good(), 4);
  // The download routes around it.
  EXPECT_TRUE(g->client().download(cap) == data);
}

TEST_F(GridCheck, RepairPushesExactlyTheMissingSharesAndThenNothing) {
  fs::remove(g->share(cap, 1));
  fs::remove(g->share(cap, 3));
  const std::map<fs::path, Bytes> kept = share_contents(*g, cap);

  auto first = g->client().repair(cap);
  EXPECT_TRUE(first->get_repair_attempted());
  EXPECT_TRUE(first->get_repair_successful());
  EXPECT_EQ(first->get_pre_repair_results()->get_share_counter_good(), 3);
  EXPECT_FALSE(first->get_pre_repair_results()->is_healthy());
  EXPECT_TRUE(first->get_post_repair_results()->is_healthy());
  EXPECT_EQ(first->get_post_repair_results()->get_share_counter_good(), 5);

  // One more copy of shares 1 and 3 each; the others are as they were.
  const auto after = g->shares(cap);
  ASSERT_EQ(after.size(), 5u);
  for (const auto& [shnum, paths] : after) EXPECT_EQ(paths.size(), 1u) << shnum;
  const std::map<fs::path, Bytes> repaired = share_contents(*g, cap);
  for (const auto& [path, bytes] : kept) {
    ASSERT_TRUE(repaired.contains(path)) << path;
    EXPECT_TRUE(repaired.at(path) == bytes) << path;
  }
  // The pushed shares prove out.
  auto verified = g->client().check(cap, /*verify=*/true);
  EXPECT_TRUE(verified->is_healthy());
  EXPECT_EQ(verified->get_share_counter_good(), 5);

  auto second = g->client().repair(cap);
  EXPECT_FALSE(second->get_repair_attempted());
  EXPECT_TRUE(second->get_pre_repair_results()->is_healthy());
  EXPECT_TRUE(share_contents(*g, cap) == repaired);
  EXPECT_TRUE(g->client().download(cap) == data);
}

TEST_F(GridCheck, RepairWithFewerThanKGoodSharesFailsWithTheDownloadsError) {
  for (int s : {0, 2, 4}) fs::remove(g->share(cap, s));
  const std::string download = failure_of([&] { g->client().download(cap); });
  ASSERT_THAT(download, StartsWith("orvanta.interfaces.NotEnoughSharesError"));
  const std::string repair = failure_of([&] { g->client().repair(cap); });
  EXPECT_THAT(repair, StartsWith(download.substr(0, download.find(':'))));
  // Nothing is left behind: no new share, and the uploads the repair began
  // while its download was still reading are aborted on every server (the
  // aborts reach the servers after the failure has reached us).
  EXPECT_EQ(g->shares(cap).size(), 2u);
  for (int i = 0; i < g->storage_nodes(); ++i) {
    const fs::path incoming = g->grid().storage(static_cast<size_t>(i)).dir / "storage" / "shares" /
                              "incoming" / util::storage_index_to_dir(storage_index_of(cap).view());
    // The server removes the directory with its last upload: gone counts
    // as empty, also when it goes between two looks.
    auto left_empty = [&] {
      std::error_code ec;
      return fs::is_empty(incoming, ec) || ec == std::errc::no_such_file_or_directory;
    };
    EXPECT_TRUE(eventually(left_empty, std::chrono::minutes(2))) << incoming;
  }
}

}  // namespace
}  // namespace orvanta::testing
