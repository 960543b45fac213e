/*
 * Checks node arithmetic, full-tree hashing and the way an incomplete tree accepts or rejects
 * batches, mostly with eight leaves, where nodes 7 to 14 are the leaves. A full tree over
 * deterministic leaf hashes serves as the reference: tests copy chosen nodes from it into an
 * incomplete tree, alter or leave out some, and compare the known nodes or the error text. The
 * fixture stores the true root first, so its batches are checked against that root; tests that
 * need an unknown root build their own trees.
 */
#include "orvanta/hashtree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "orvanta/util/base32.h"
#include "orvanta/util/hashutil.h"
#include "platform/testing/thrown.h"

namespace orvanta {
namespace {

using platform::testing::thrown_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The same number gives the same hash on every call, so numbers beyond a tree's leaves, such as 50
// or 99, serve as hashes that match nothing in it.
Bytes leaf(int i) { return util::tagged_hash("test-leaf"_b, BytesView(std::to_string(i))); }

std::vector<Bytes> leaves(int n) {
  std::vector<Bytes> v;
  for (int i = 0; i < n; ++i) v.push_back(leaf(i));
  return v;
}

std::string b32(const Bytes& h) { return to_text(util::b2a(h)); }

// Every node of the incomplete tree, as known or unknown.
std::vector<bool> known(const IncompleteHashTree& t) {
  std::vector<bool> k;
  for (size_t i = 0; i < t.size(); ++i) k.push_back(t[i].has_value());
  return k;
}

TEST(HashTreeShape, SizesFollowThePowerOfTwoLeafSlots) {
  struct Case {
    size_t leaves, slots, nodes;
  };
  // Zero leaves still take one slot. Nine leaves round up to 16 slots, which makes 2 * 16 - 1 = 31
  // nodes.
  for (auto c : {Case{0, 1, 1}, Case{1, 1, 1}, Case{2, 2, 3}, Case{3, 4, 7}, Case{8, 8, 15},
                 Case{9, 16, 31}, Case{10, 16, 31}}) {
    HashTreeShape t(c.leaves);
    EXPECT_EQ(t.leaf_slots(), c.slots) << c.leaves;
    EXPECT_EQ(t.size(), c.nodes) << c.leaves;
    EXPECT_EQ(t.first_leaf_num(), c.slots - 1) << c.leaves;
  }
}

TEST(HashTreeShape, NodeArithmetic) {
  HashTreeShape t(8);
  EXPECT_EQ(t.parent(7), 3u);
  EXPECT_EQ(t.parent(8), 3u);
  EXPECT_EQ(t.lchild(1), 3u);
  EXPECT_EQ(t.rchild(1), 4u);
  EXPECT_EQ(t.sibling(3), 4u);
  EXPECT_EQ(t.sibling(4), 3u);
  EXPECT_EQ(t.get_leaf_index(2), 9u);
  std::vector<unsigned> depths;
  for (size_t i = 0; i < 8; ++i) depths.push_back(HashTreeShape::depth_of(i));
  // The depth goes up at nodes 1, 3 and 7, the first node of each level.
  EXPECT_THAT(depths, ElementsAre(0, 1, 1, 2, 2, 2, 2, 3));
}

TEST(HashTreeShape, IndexesOutsideTheTreeAreIndexErrors) {
  HashTreeShape t(8);  // nodes 0..14, leaves 7..14
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* message;
  };
  // Nodes 0 and 7 are inside the tree but lack the relative asked for; the other numbers are out
  // of range. In each case the message carries the index that was passed in, not one computed from
  // it.
  const Case cases[] = {
      {"parent past end", [&] { t.parent(15); }, "index out of range: 15"},
      {"parent of root", [&] { t.parent(0); }, "index out of range: 0"},
      {"sibling of root", [&] { t.sibling(0); }, "index out of range: 0"},
      {"sibling past end", [&] { t.sibling(99); }, "index out of range: 99"},
      {"child of a leaf", [&] { t.lchild(7); }, "index out of range: 7"},
      {"child past end", [&] { t.rchild(15); }, "index out of range: 15"},
      {"needed_for past end", [&] { t.needed_for(15); }, "index out of range: 15"},
      {"leaf past the slots", [&] { t.get_leaf_index(8); }, "index out of range: 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(thrown_text<IndexError>(c.call), c.message) << c.what;
}

TEST(HashTree, SmallTreesAndPadding) {
  HashTree none({});
  ASSERT_EQ(none.size(), 1u);
  // With no leaves, the single slot holds padding leaf 0, which is also the root.
  EXPECT_EQ(none.root(), empty_leaf_hash(0));

  HashTree one(leaves(1));
  ASSERT_EQ(one.size(), 1u);
  // A single leaf is the root as it stands, with no pair hash over it.
  EXPECT_EQ(one.root(), leaf(0));

  HashTree three(leaves(3));
  ASSERT_EQ(three.size(), 7u);
  // Four slots put leaf 3 at node 3 + 3 = 6, and that slot is padding.
  EXPECT_EQ(three[6], empty_leaf_hash(3));
  EXPECT_EQ(three.get_leaf(3), empty_leaf_hash(3));
  EXPECT_EQ(three.root(), pair_hash(pair_hash(leaf(0), leaf(1)), pair_hash(leaf(2), three[6])));
  EXPECT_EQ(three[1], pair_hash(three[3], three[4]));
}

TEST(HashTree, HashesAreTaggedAndPositional) {
  // A padding leaf depends on its position; an internal node on child order.
  EXPECT_NE(empty_leaf_hash(0), empty_leaf_hash(1));
  EXPECT_EQ(empty_leaf_hash(12), util::tagged_hash(util::MERKLE_EMPTY_LEAF_TAG, "12"_b));
  EXPECT_NE(pair_hash(leaf(0), leaf(1)), pair_hash(leaf(1), leaf(0)));
  EXPECT_EQ(pair_hash(leaf(0), leaf(1)),
            util::tagged_pair_hash(util::MERKLE_INTERNAL_NODE_TAG, leaf(0), leaf(1)));
}

TEST(HashTree, NeededHashes) {
  HashTree eight(leaves(8));
  EXPECT_EQ(eight.needed_hashes(0), (std::set<size_t>{2, 4, 8}));
  EXPECT_EQ(eight.needed_hashes(0, true), (std::set<size_t>{2, 4, 7, 8}));
  // Leaf 5 is node 12: its sibling is 11, its parent 5 has sibling 6, and the next node up, 2, has
  // sibling 1.
  EXPECT_EQ(eight.needed_hashes(5), (std::set<size_t>{1, 6, 11}));
  HashTree ten(leaves(10));
  // Ten leaves take 16 slots, so there are four levels below the root and one sibling on each.
  EXPECT_EQ(ten.needed_hashes(0).size(), 4u);
  EXPECT_EQ(ten.needed_hashes(0, true).size(), 5u);
  // The only leaf is the root, so there is nothing to check it with.
  EXPECT_TRUE(HashTree(leaves(1)).needed_hashes(0).empty());
  EXPECT_THROW(eight.needed_hashes(8), IndexError);
}

TEST(HashTree, DumpListsNodesDepthFirst) {
  HashTree t(leaves(2));
  std::string expected =
      "  0: " + b32(t[0]) + "\n" + "    1: " + b32(t[1]) + "\n" + "    2: " + b32(t[2]) + "\n";
  EXPECT_EQ(t.dump(), expected);

  IncompleteHashTree it(4);
  // A lone root is accepted into an empty tree without any check, so the two-leaf tree's root will
  // do here.
  it.set_hashes({{0, t[0]}});
  std::string dump = it.dump();
  EXPECT_THAT(dump, HasSubstr("  0: " + b32(t[0]) + "\n    1: None\n      3: None\n"));
  EXPECT_THAT(dump, HasSubstr("      4: None\n    2: None\n      5: None\n      6: None\n"));
}

// Starts each test with only the true root known, the state of a reader who trusts a root and has
// fetched nothing else.
class IncompleteHashTreeTest : public ::testing::Test {
 protected:
  HashTree full{leaves(8)};
  IncompleteHashTree tree{8};

  void SetUp() override { tree.set_hashes({{0, full.root()}}); }
  std::map<size_t, Bytes> from_full(std::initializer_list<size_t> nodes) {
    std::map<size_t, Bytes> m;
    for (size_t i : nodes) m[i] = full[i];
    return m;
  }
  std::vector<bool> only_root() {
    std::vector<bool> k(15, false);
    k[0] = true;
    return k;
  }
};

TEST_F(IncompleteHashTreeTest, AcceptsALeafWithItsUncleChain) {
  EXPECT_EQ(tree.needed_hashes(0, true), (std::set<size_t>{2, 4, 7, 8}));
  // Nodes 7 and 8 give 3, then 3 and 4 give 1, then 1 and 2 must give the stored root.
  tree.set_hashes(from_full({8, 4, 2}), {{0, full.get_leaf(0)}});
  // Given and computed hashes are all known now, and agree with the full tree.
  for (size_t i : {0, 1, 2, 3, 4, 7, 8}) EXPECT_EQ(tree[i], full[i]) << i;
  EXPECT_FALSE(tree[5].has_value());
  EXPECT_TRUE(tree.needed_hashes(0, true).empty());
  // Leaf 1 is node 8, which the first batch supplied as a sibling, so nothing is left to fetch.
  EXPECT_EQ(tree.needed_hashes(1, true), (std::set<size_t>{}));
  EXPECT_EQ(tree.needed_hashes(2, true), (std::set<size_t>{9, 10}));
  // A later leaf checks against the nodes learned before.
  tree.set_hashes(from_full({10}), {{2, full.get_leaf(2)}});
  // The second batch needed only nodes 9 and 10: their pair hash meets node 4, which is already
  // known, and the climb ends there.
  EXPECT_EQ(tree[9], full[9]);
}

TEST_F(IncompleteHashTreeTest, AlteredHashFailsAndLeavesNoTrace) {
  auto batch = from_full({8, 4, 2});
  // Node 4 has no known parent to contradict it. It yields a wrong node 1, and the mismatch
  // appears only when nodes 1 and 2 are hashed against the root.
  batch[4] = leaf(99);
  std::string msg = thrown_text<BadHashError>([&] {
    tree.set_hashes(batch, {{0, full.get_leaf(0)}});
  });
  EXPECT_EQ(msg, "h([1]+[2]) != h[0]");
  EXPECT_EQ(known(tree), only_root());
}

TEST_F(IncompleteHashTreeTest, MissingUncleIsNotEnoughHashes) {
  try {
    // Without node 2, the computed node 1 has no sibling to be hashed with.
    tree.set_hashes(from_full({8, 4}), {{0, full.get_leaf(0)}});
    FAIL() << "expected NotEnoughHashesError";
  } catch (const NotEnoughHashesError& e) {
    EXPECT_STREQ(e.what(), "unable to validate [1]");
    EXPECT_EQ(e.type_name(), "orvanta.hashtree.NotEnoughHashesError");
  }
  // Nodes 3 and 1 were computed before the failure and must be gone again, along with the given
  // ones.
  EXPECT_EQ(known(tree), only_root());
}

TEST_F(IncompleteHashTreeTest, KnownHashesAgainChangeNothing) {
  tree.set_hashes(from_full({8, 4, 2}), {{0, full.get_leaf(0)}});
  auto before = known(tree);
  // Node 8 is absent this time. That is fine, because known hashes that match are skipped and need
  // no sibling.
  tree.set_hashes(from_full({0, 2, 4}), {{0, full.get_leaf(0)}});
  EXPECT_EQ(known(tree), before);
}

TEST_F(IncompleteHashTreeTest, ContradictionsNameTheNodes) {
  tree.set_hashes(from_full({8, 4, 2}), {{0, full.get_leaf(0)}});

  // Node 8 is already known, so the new hash is compared with it directly and no hashing upwards
  // takes place.
  std::string msg = thrown_text<BadHashError>([&] { tree.set_hashes({{8, leaf(50)}}); });
  EXPECT_EQ(msg, "new hash " + repr(b32(leaf(50))) + " does not match existing hash " +
                     repr(b32(full[8])) + " at '[8 of 15] (leaf [1] of 8)'");
  msg = thrown_text<BadHashError>([&] { tree.set_hashes({{2, leaf(50)}}); });
  EXPECT_THAT(msg, HasSubstr(" at '[2 of 15]'"));

  msg = thrown_text<BadHashError>([&] {
    // Leaf 2 is node 9, so the two arguments give different hashes for one node. This is refused
    // before the tree is consulted.
    tree.set_hashes({{9, full[9]}}, {{2, full.get_leaf(3)}});
  });
  EXPECT_EQ(msg, "got conflicting hashes in my arguments: leaves[2] != hashes[9]");
}

TEST_F(IncompleteHashTreeTest, FailureAfterPartialProgressRollsBackEverything) {
  // Leaf 0's chain checks and would store nodes 1 and 3; leaf 7's sibling is
  // missing, so the whole batch goes.
  auto batch = from_full({8, 4, 2, 13});
  // Nodes 13 and 14 combine into node 6, whose sibling 5 is neither given nor known. By then nodes
  // 3 and 1 have already been stored, so the rollback has computed nodes to remove as well as
  // given ones.
  EXPECT_THROW(tree.set_hashes(batch, {{0, full.get_leaf(0)}, {7, full.get_leaf(7)}}),
               NotEnoughHashesError);
  EXPECT_EQ(known(tree), only_root());
}

TEST_F(IncompleteHashTreeTest, UnknownRunsCoverWhatARangeOfLeavesNeeds) {
  using Runs = std::vector<std::pair<size_t, size_t>>;
  // From the leaves up: each level's nodes over the range, with siblings.
  EXPECT_EQ(tree.unknown_runs(0, 2), (Runs{{7, 2}, {3, 2}, {1, 2}}));
  // Leaves 2 to 7 are nodes 9 to 14. One level up, node 3 joins as the sibling of node 4, and
  // above that nodes 1 and 2 are both on the paths.
  EXPECT_EQ(tree.unknown_runs(2, 8), (Runs{{9, 6}, {3, 4}, {1, 2}}));
  EXPECT_EQ(tree.unknown_runs(5, 100), (Runs{{11, 4}, {5, 2}, {1, 2}}));  // clipped
  EXPECT_TRUE(tree.unknown_runs(3, 3).empty());
  tree.set_hashes(from_full({8, 4, 2}), {{0, full.get_leaf(0)}});
  // Of the nodes over leaves 0 to 3, only leaves 2 and 3 are still unknown; the higher levels add
  // no run.
  EXPECT_EQ(tree.unknown_runs(0, 4), (Runs{{9, 2}}));  // known nodes are left out
  // Whatever is known, the runs hold every node a leaf of the range needs.
  for (size_t first = 0; first < 8; ++first) {
    // Tries all 36 non-empty ranges over eight leaves, with the tree partly filled.
    for (size_t end = first + 1; end <= 8; ++end) {
      std::set<size_t> covered;
      for (auto [i, n] : tree.unknown_runs(first, end))
        for (size_t j = i; j < i + n; ++j) covered.insert(j);
      for (size_t leaf = first; leaf < end; ++leaf)
        for (size_t i : tree.needed_hashes(leaf, true))
          EXPECT_TRUE(covered.contains(i)) << first << "-" << end << ": " << i;
    }
  }
}

TEST(IncompleteHashTree, UnknownRootIsComputedNotChecked) {
  HashTree full(leaves(4));
  IncompleteHashTree tree(4);
  // Nodes 3 and 4 give 1, and 1 with 2 gives the root, which is stored because none was known.
  // Nothing was compared, so a caller who wants a check must store the root first.
  tree.set_hashes({{4, full[4]}, {2, full[2]}}, {{0, full.get_leaf(0)}});
  EXPECT_EQ(tree[0], full.root());
}

TEST(IncompleteHashTree, IndexesOutsideTheTreeFailWithoutTrace) {
  HashTree full(leaves(4));
  IncompleteHashTree tree(4);
  // Four leaves make nodes 0 to 6. The root comes first in the batch, yet it must not be stored
  // when node 7 is refused.
  EXPECT_THROW(tree.set_hashes({{0, full[0]}, {7, leaf(1)}}), IndexError);
  EXPECT_THROW(tree.set_hashes({{0, full[0]}}, {{4, leaf(1)}}), IndexError);
  EXPECT_FALSE(tree[0].has_value());
  EXPECT_THROW(tree.get(7), IndexError);
}

TEST(IncompleteHashTree, PaddingLeavesCheckLikeAnyOther) {
  HashTree full(leaves(3));
  IncompleteHashTree tree(3);
  tree.set_hashes({{0, full.root()}});
  // Leaves 2 and 3 are nodes 5 and 6. They give node 2, which together with node 1 must match the
  // root.
  tree.set_hashes({{1, full[1]}}, {{2, full.get_leaf(2)}, {3, empty_leaf_hash(3)}});
  EXPECT_EQ(tree[2], full[2]);
  // Padding hashes depend on their slot, so the one for slot 2 contradicts the known hash in slot
  // 3.
  EXPECT_THROW(tree.set_hashes({}, {{3, empty_leaf_hash(2)}}), BadHashError);
}

}  // namespace
}  // namespace orvanta
