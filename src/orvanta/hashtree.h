// Merkle hash trees over block, segment and share hashes.
//
// A tree over n leaves has P leaf slots (the smallest power of two >= n, 1
// for n of 0 or 1) and 2P - 1 nodes in one array: node 0 is the root, the
// children of node i are 2i + 1 and 2i + 2, and leaf j is node P - 1 + j.
// Leaf slots past the last leaf hold empty_leaf_hash(j); an internal node is
// pair_hash(left, right).
//
// HashTree is built from every leaf. IncompleteHashTree starts with every
// node unknown and learns hashes only through set_hashes, which accepts a
// batch only when every new hash links to a known ancestor that it matches.
// Both are used on the loop thread only.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/base.h"

namespace orvanta {

// A hash does not match what it must match.
PLATFORM_ERROR(BadHashError, Error, "orvanta.hashtree.BadHashError");
// A hash cannot be checked because hashes it depends on are missing. Derives
// from BadHashError so that a caller refusing bad hashes refuses these too.
PLATFORM_ERROR(NotEnoughHashesError, BadHashError, "orvanta.hashtree.NotEnoughHashesError");

// The hash of padding leaf j: tagged over the decimal text of j.
Bytes empty_leaf_hash(size_t leafnum);
// The hash of an internal node over its two children.
Bytes pair_hash(BytesView left, BytesView right);

// The shape and node arithmetic shared by both trees. Every index outside the
// tree (and the parent or sibling of the root, the children of a leaf, a leaf
// number past the leaf slots) is an IndexError "index out of range: <i>".
class HashTreeShape {
 public:
  explicit HashTreeShape(size_t num_leaves);

  // Number of nodes: 2P - 1.
  size_t size() const { return 2 * leaf_slots_ - 1; }
  // P, the number of leaf slots.
  size_t leaf_slots() const { return leaf_slots_; }
  // The node index of leaf 0: P - 1.
  size_t first_leaf_num() const { return leaf_slots_ - 1; }

  size_t parent(size_t i) const;
  size_t lchild(size_t i) const;
  size_t rchild(size_t i) const;
  size_t sibling(size_t i) const;
  // The siblings of every node on the path from i up to (not including) the
  // root: what is needed to check node i against the root.
  std::set<size_t> needed_for(size_t i) const;
  // The largest e with 2^e <= i + 1.
  static unsigned depth_of(size_t i);
  // The node index of leaf `leafnum`.
  size_t get_leaf_index(size_t leafnum) const;

 protected:
  void check_index(size_t i) const;
  // "[i of size]", plus " (leaf [j] of P)" for a leaf: names a node in messages.
  std::string node_name(size_t i) const;

 private:
  size_t leaf_slots_;
};

// A tree computed from all of its leaves.
class HashTree : public HashTreeShape {
 public:
  explicit HashTree(std::vector<Bytes> leaves);

  const Bytes& operator[](size_t i) const { return get(i); }
  const Bytes& get(size_t i) const;
  const Bytes& root() const { return nodes_[0]; }
  const Bytes& get_leaf(size_t leafnum) const { return nodes_[get_leaf_index(leafnum)]; }
  const std::vector<Bytes>& nodes() const { return nodes_; }

  // The node indices a reader needs to check leaf `leafnum` against the root;
  // with include_leaf, the leaf's own node too. Never the root.
  std::set<size_t> needed_hashes(size_t leafnum, bool include_leaf = false) const;
  // Every node depth-first, one line each: two blanks per level, the index
  // right-aligned in three columns, ": ", the hash in base32.
  std::string dump() const;

 private:
  std::vector<Bytes> nodes_;
};

// A tree whose hashes become known only as they are checked.
class IncompleteHashTree : public HashTreeShape {
 public:
  explicit IncompleteHashTree(size_t num_leaves);

  const std::optional<Bytes>& operator[](size_t i) const { return get(i); }
  const std::optional<Bytes>& get(size_t i) const;
  const std::optional<Bytes>& get_leaf(size_t leafnum) const {
    return nodes_[get_leaf_index(leafnum)];
  }

  // As HashTree::needed_hashes, without the nodes already known.
  std::set<size_t> needed_hashes(size_t leafnum, bool include_leaf = false) const;
  // The unknown nodes that checking every leaf in [first_leaf, end_leaf)
  // may take, the leaves included: at each level below the root, the nodes
  // over those leaves with their siblings. As (first index, count) runs of
  // consecutive indices, so that a reader can fetch them in a few reads.
  std::vector<std::pair<size_t, size_t>> unknown_runs(size_t first_leaf, size_t end_leaf) const;

  // Adds the given node hashes and leaf hashes (leaf j is node P - 1 + j) if
  // and only if all of them check: each new hash must link, through known or
  // given siblings, to a known ancestor that it matches; an unknown root is
  // computed and stored. Fails with BadHashError or NotEnoughHashesError (or
  // IndexError for an index outside the tree) and then leaves the tree
  // exactly as it was.
  void set_hashes(const std::map<size_t, Bytes>& hashes = {},
                  const std::map<size_t, Bytes>& leaves = {});

  // As HashTree::dump, with "None" for an unknown hash.
  std::string dump() const;

 private:
  std::vector<std::optional<Bytes>> nodes_;
};

}  // namespace orvanta
