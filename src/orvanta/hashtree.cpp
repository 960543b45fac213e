/*
 * Keeps Merkle trees as flat arrays, so that moving between parent, child and sibling is
 * bounds-checked index arithmetic. The full tree pads its leaves and hashes upwards once, in its
 * constructor. For the incomplete tree, a caller asks needed_hashes or unknown_runs what to fetch
 * and passes the results to set_hashes, which stores them tentatively, hashes sibling pairs level
 * by level towards the root and removes its own additions on failure. A batch is checked against
 * the root only if the root was stored or given; otherwise the root is computed from the batch.
 */
#include "orvanta/hashtree.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <utility>

#include "orvanta/util/base32.h"
#include "orvanta/util/hashutil.h"

namespace orvanta {

namespace {

[[noreturn]] void index_error(size_t i) {
  throw IndexError("index out of range: " + std::to_string(i));
}

std::string b32(const Bytes& h) { return to_text(util::b2a(h)); }

}  // namespace

Bytes empty_leaf_hash(size_t leafnum) {
  // The temporary string lives until the end of the full expression, so the view stays valid
  // during the call.
  return util::tagged_hash(util::MERKLE_EMPTY_LEAF_TAG, BytesView(std::to_string(leafnum)));
}

Bytes pair_hash(BytesView left, BytesView right) {
  return util::tagged_pair_hash(util::MERKLE_INTERNAL_NODE_TAG, left, right);
}

// --- shape -------------------------------------------------------------------

HashTreeShape::HashTreeShape(size_t num_leaves)
    : leaf_slots_(num_leaves <= 1 ? 1 : std::bit_ceil(num_leaves)) {}

void HashTreeShape::check_index(size_t i) const {
  if (i >= size()) index_error(i);
}

size_t HashTreeShape::parent(size_t i) const {
  // Tested first because i - 1 would wrap around for the root. Nodes 7 and 8 both give 3.
  if (i == 0) index_error(i);
  check_index(i);
  return (i - 1) / 2;
}

size_t HashTreeShape::lchild(size_t i) const {
  check_index(i);
  // Leaves start at first_leaf_num(). In a one-node tree the root is itself a leaf, so it has no
  // children either.
  if (i >= first_leaf_num()) index_error(i);
  return 2 * i + 1;
}

size_t HashTreeShape::rchild(size_t i) const {
  check_index(i);
  if (i >= first_leaf_num()) index_error(i);
  return 2 * i + 2;
}

size_t HashTreeShape::sibling(size_t i) const {
  if (i == 0) index_error(i);
  check_index(i);
  // Left children have odd indices and right children even ones: 3 gives 4, and 4 gives 3. The
  // node count is odd, so a left child's sibling is in range.
  return i % 2 == 1 ? i + 1 : i - 1;
}

std::set<size_t> HashTreeShape::needed_for(size_t i) const {
  check_index(i);
  std::set<size_t> needed;
  // Node 7 of 15 collects 8, then 4 for its parent 3, then 2 for node 1, and stops at the root.
  // For the root itself the set is empty.
  for (size_t here = i; here != 0; here = (here - 1) / 2) needed.insert(sibling(here));
  return needed;
}

unsigned HashTreeShape::depth_of(size_t i) {
  // Node 6 gives bit_width(7) - 1 = 2 and node 7 gives bit_width(8) - 1 = 3, where a new level
  // begins.
  return static_cast<unsigned>(std::bit_width(i + 1) - 1);
}

size_t HashTreeShape::get_leaf_index(size_t leafnum) const {
  // The bound is the slot count, not the caller's leaf count, so padding leaves can be addressed
  // too.
  if (leafnum >= leaf_slots_) index_error(leafnum);
  return first_leaf_num() + leafnum;
}

std::string HashTreeShape::node_name(size_t i) const {
  std::string name = fmt::format("[{} of {}]", i, size());
  if (i >= first_leaf_num()) {
    name += fmt::format(" (leaf [{}] of {})", i - first_leaf_num(), leaf_slots_);
  }
  return name;
}

namespace {

// Depth-first listing shared by both trees; text_of(i) is node i's hash text.
template <typename TextOf>
std::string dump_tree(const HashTreeShape& shape, TextOf text_of) {
  std::string out;
  std::vector<size_t> stack{0};
  while (!stack.empty()) {
    size_t i = stack.back();
    stack.pop_back();
    out += std::string(2 * HashTreeShape::depth_of(i), ' ');
    out += fmt::format("{:>3}: {}\n", i, text_of(i));
    if (i < shape.first_leaf_num()) {
      // The right child is pushed first so that the left one is popped and listed first.
      stack.push_back(2 * i + 2);
      stack.push_back(2 * i + 1);
    }
  }
  return out;
}

}  // namespace

// --- full tree ---------------------------------------------------------------

HashTree::HashTree(std::vector<Bytes> leaves) : HashTreeShape(leaves.size()) {
  const size_t slots = leaf_slots();
  // Padding is numbered by slot: with three leaves, slot 3 gets empty_leaf_hash(3).
  for (size_t j = leaves.size(); j < slots; ++j) leaves.push_back(empty_leaf_hash(j));
  nodes_.resize(size());
  for (size_t j = 0; j < slots; ++j) nodes_[first_leaf_num() + j] = std::move(leaves[j]);
  // Each row from the one below, bottom-up; node i's children are 2i+1, 2i+2.
  for (size_t i = first_leaf_num(); i-- > 0;) {
    nodes_[i] = pair_hash(nodes_[2 * i + 1], nodes_[2 * i + 2]);
  }
}

const Bytes& HashTree::get(size_t i) const {
  check_index(i);
  return nodes_[i];
}

std::set<size_t> HashTree::needed_hashes(size_t leafnum, bool include_leaf) const {
  size_t i = get_leaf_index(leafnum);
  std::set<size_t> needed = needed_for(i);
  if (include_leaf) needed.insert(i);
  return needed;
}

std::string HashTree::dump() const {
  return dump_tree(*this, [&](size_t i) { return b32(nodes_[i]); });
}

// --- incomplete tree ---------------------------------------------------------

IncompleteHashTree::IncompleteHashTree(size_t num_leaves) : HashTreeShape(num_leaves) {
  nodes_.resize(size());
}

const std::optional<Bytes>& IncompleteHashTree::get(size_t i) const {
  check_index(i);
  return nodes_[i];
}

std::set<size_t> IncompleteHashTree::needed_hashes(size_t leafnum, bool include_leaf) const {
  size_t i = get_leaf_index(leafnum);
  std::set<size_t> maybe = needed_for(i);
  if (include_leaf) maybe.insert(i);
  std::set<size_t> needed;
  for (size_t n : maybe) {
    if (!nodes_[n]) needed.insert(n);
  }
  return needed;
}

std::vector<std::pair<size_t, size_t>> IncompleteHashTree::unknown_runs(size_t first_leaf,
                                                                        size_t end_leaf) const {
  std::vector<std::pair<size_t, size_t>> runs;
  // A range may run past the last slot and is clipped. The check below must come before hi is
  // computed, since end_leaf - 1 would wrap for 0.
  end_leaf = std::min(end_leaf, leaf_slots());
  if (first_leaf >= end_leaf) return runs;
  // Level by level from the leaves up: level `width` holds `width` nodes,
  // the first at index width - 1.
  size_t lo = first_leaf, hi = end_leaf - 1;
  for (size_t width = leaf_slots(); width > 1; width /= 2, lo /= 2, hi /= 2) {
    const size_t base = width - 1;
    // Rounding lo down to even and hi up to odd brings in the siblings. With 8 slots and leaves 2
    // to 7 this gives nodes 9-14, then 3-6, then 1-2.
    const size_t from = lo & ~size_t{1}, to = std::min(hi | 1, width - 1);
    for (size_t p = from; p <= to; ++p) {
      if (nodes_[base + p]) continue;
      // Extends the last run if this node follows it directly; a known node in between starts a
      // new run.
      if (!runs.empty() && runs.back().first + runs.back().second == base + p)
        ++runs.back().second;
      else
        runs.emplace_back(base + p, 1);
    }
  }
  return runs;
}

void IncompleteHashTree::set_hashes(const std::map<size_t, Bytes>& hashes,
                                    const std::map<size_t, Bytes>& leaves) {
  // Every index is checked before anything is stored.
  for (const auto& [i, h] : hashes) check_index(i);
  std::map<size_t, Bytes> new_hashes = hashes;
  for (const auto& [leafnum, h] : leaves) {
    size_t i = get_leaf_index(leafnum);
    // emplace keeps an entry already given in hashes, so the same node given twice is fine as long
    // as both hashes agree.
    auto [it, inserted] = new_hashes.emplace(i, h);
    if (!inserted && it->second != h) {
      throw BadHashError(fmt::format(
          "got conflicting hashes in my arguments: leaves[{}] != hashes[{}]", leafnum, i));
    }
  }

  // Nodes stored by this call, forgotten again if anything fails.
  std::vector<size_t> added;
  try {
    // One set of unchecked nodes per depth; a 15-node tree has four, for depths 0 to 3.
    std::vector<std::set<size_t>> remaining(depth_of(size() - 1) + 1);
    for (const auto& [i, h] : new_hashes) {
      if (nodes_[i]) {
        if (*nodes_[i] != h) {
          throw BadHashError(fmt::format("new hash {} does not match existing hash {} at {}",
                                         repr(b32(h)), repr(b32(*nodes_[i])), repr(node_name(i))));
        }
        // Already checked by an earlier call, so it is not queued and its sibling is not demanded.
        continue;
      }
      nodes_[i] = h;
      added.push_back(i);
      remaining[depth_of(i)].insert(i);
    }

    // Deepest level first, so computed parents are ready when their own level is reached. Level 0
    // is left out because the root has no sibling.
    for (size_t level = remaining.size(); level-- > 1;) {
      auto& check = remaining[level];
      while (!check.empty()) {
        size_t i = *check.begin();
        check.erase(check.begin());
        size_t sib = sibling(i);
        if (!nodes_[sib]) throw NotEnoughHashesError(fmt::format("unable to validate [{}]", i));
        // The same computation checks the sibling.
        check.erase(sib);
        size_t left = std::min(i, sib);
        size_t right = std::max(i, sib);
        size_t p = parent(i);
        Bytes h = pair_hash(*nodes_[left], *nodes_[right]);
        // A known parent ends the climb here: it was either in the tree before or given in this
        // batch, and then it is queued at its own level.
        if (nodes_[p]) {
          if (*nodes_[p] != h) {
            throw BadHashError(fmt::format("h([{}]+[{}]) != h[{}]", left, right, p));
          }
        } else {
          nodes_[p] = std::move(h);
          added.push_back(p);
          // A computed parent proves nothing yet, so it must be checked in turn one level up. A
          // wrong hash may therefore show only at the root.
          remaining[level - 1].insert(p);
        }
      }
    }
  } catch (...) {
    // Only nodes that were unknown before this call are listed, so earlier hashes survive.
    for (size_t i : added) nodes_[i].reset();
    throw;
  }
}

std::string IncompleteHashTree::dump() const {
  return dump_tree(*this, [&](size_t i) { return nodes_[i] ? b32(*nodes_[i]) : "None"; });
}

}  // namespace orvanta
