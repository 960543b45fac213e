// Sets of byte offsets and sparse byte buffers.
//
// The download share reader tracks which byte ranges of a share it has asked
// for (Spans) and which bytes it holds (DataSpans). Both keep their ranges in
// an ordered map keyed by start offset, with the invariant that ranges are
// disjoint and never touch: each range starts strictly after the end of the
// previous one, so touching or overlapping additions are merged. Offsets are
// 64-bit; a range must end at or below 2^64 - 1 (an AssertionError otherwise),
// so every end and every total length is representable.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/base.h"

namespace orvanta::util {

// A set of non-negative integers kept as sorted (start, length) ranges.
class Spans {
 public:
  using Map = std::map<uint64_t, uint64_t>;  // start -> length (>= 1)
  using const_iterator = Map::const_iterator;

  Spans() = default;
  // The set holding [start, start + length).
  Spans(uint64_t start, uint64_t length);
  // The union of the given (start, length) ranges.
  Spans(std::initializer_list<std::pair<uint64_t, uint64_t>> ranges);
  explicit Spans(const std::vector<std::pair<uint64_t, uint64_t>>& ranges);

  // Adds [start, start + length), merging it with every range it overlaps
  // or touches. A length of 0 (or a range past 2^64 - 1) is an AssertionError.
  Spans& add(uint64_t start, uint64_t length);
  // Removes [start, start + length), cutting, shortening or splitting the
  // ranges it overlaps. Removing nothing (length 0) changes nothing.
  Spans& remove(uint64_t start, uint64_t length);

  // The number of integers in the set.
  uint64_t len() const { return total_; }
  bool empty() const { return ranges_.empty(); }
  explicit operator bool() const { return !ranges_.empty(); }

  // The (start, length) ranges in ascending order.
  const_iterator begin() const { return ranges_.begin(); }
  const_iterator end() const { return ranges_.end(); }
  size_t range_count() const { return ranges_.size(); }
  std::vector<std::pair<uint64_t, uint64_t>> ranges() const;
  // Calls `f` with every integer of the set, in ascending order.
  void each(const std::function<void(uint64_t)>& f) const;

  // Whether [start, start + length) lies wholly inside one range.
  bool contains(uint64_t start, uint64_t length) const;

  Spans& operator+=(const Spans& other);  // union
  Spans& operator-=(const Spans& other);  // difference
  friend Spans operator+(Spans a, const Spans& b) { return a += b; }
  friend Spans operator-(Spans a, const Spans& b) { return a -= b; }
  // The integers in both sets.
  friend Spans operator&(const Spans& a, const Spans& b);

  // "len=%d: " followed by "[first-last]" per range (both inclusive),
  // joined by ",".
  std::string dump() const;

  friend bool operator==(const Spans& a, const Spans& b) { return a.ranges_ == b.ranges_; }

 private:
  Map ranges_;
  uint64_t total_ = 0;
};

// A sparse byte buffer kept as sorted (start, data) pieces with the same
// invariant as Spans: pieces never overlap or touch.
class DataSpans {
 public:
  using Map = std::map<uint64_t, Bytes>;  // start -> bytes (non-empty)

  DataSpans() = default;

  // Stores `data` at `start`. Where it overlaps bytes already held, the new
  // bytes replace the old; touching pieces are merged. Empty data changes
  // nothing; a range past 2^64 - 1 is an AssertionError.
  void add(uint64_t start, BytesView data);
  // The same; bytes that touch nothing held are kept as they are, without
  // a copy (a share's block of several hundred KiB).
  void add(uint64_t start, Bytes&& data);
  // The bytes of [start, start + length) when all of them are held, else
  // none. Zero bytes are always held.
  std::optional<Bytes> get(uint64_t start, uint64_t length) const;
  // Forgets the bytes of [start, start + length).
  void remove(uint64_t start, uint64_t length);
  // get(), and when that gave bytes, remove() of the same range. A range
  // that is one whole piece is handed over without a copy.
  std::optional<Bytes> pop(uint64_t start, uint64_t length);

  // The number of bytes held.
  uint64_t len() const { return total_; }
  bool empty() const { return pieces_.empty(); }
  // The (start, data) pieces in ascending order.
  std::vector<std::pair<uint64_t, Bytes>> get_chunks() const;
  const Map& pieces() const { return pieces_; }
  // The held ranges.
  Spans get_spans() const;
  // As Spans::dump of the held ranges.
  std::string dump() const;

 private:
  Map pieces_;
  uint64_t total_ = 0;
};

}  // namespace orvanta::util
