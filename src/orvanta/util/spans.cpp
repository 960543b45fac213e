/*
 * Implements range arithmetic over ordered maps, once for bare offsets and once for offsets with
 * bytes. Mutations find the first affected entry with a map search, take whole entries out, and
 * put back the merged or trimmed remainder. The running total changes along with each such step,
 * so both lengths are known without a walk. Additions go through a check that rejects ranges
 * ending past the 64-bit limit, while removals clamp their end to it. Printing the byte buffer
 * first reduces it to its ranges.
 */
#include "orvanta/util/spans.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "fmt/format.h"

namespace orvanta::util {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The end of a range that is about to be stored.
uint64_t checked_end(uint64_t start, uint64_t length) {
  // The test subtracts from kMax because start + length could wrap. With length 10, start kMax -
  // 10 passes and ends exactly at kMax, while kMax - 9 is refused.
  if (length < 1) throw AssertionError(fmt::format("length must be at least 1, not {}", length));
  if (start > kMax - length) {
    throw AssertionError(fmt::format("range [{}+{}] ends past the largest offset", start, length));
  }
  return start + length;
}

// The end of a range that is only looked at: nothing is stored past kMax.
uint64_t saturating_end(uint64_t start, uint64_t length) {
  // Clamping loses nothing, since no stored range ends past kMax.
  return start > kMax - length ? kMax : start + length;
}

std::string dump_ranges(uint64_t total, const Spans& spans) {
  std::string out = fmt::format("len={}: ", total);
  bool first = true;
  for (const auto& [start, length] : spans) {
    if (!first) out += ',';
    first = false;
    // The printed end is inclusive: start 5 with length 5 gives [5-9].
    out += fmt::format("[{}-{}]", start, start + length - 1);
  }
  return out;
}

}  // namespace

// --- Spans -----------------------------------------------------------------

Spans::Spans(uint64_t start, uint64_t length) { add(start, length); }

Spans::Spans(std::initializer_list<std::pair<uint64_t, uint64_t>> ranges) {
  for (const auto& [start, length] : ranges) add(start, length);
}

Spans::Spans(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  for (const auto& [start, length] : ranges) add(start, length);
}

Spans& Spans::add(uint64_t start, uint64_t length) {
  uint64_t end = checked_end(start, length);
  // The range before `it` is the only one that can begin at or before start and still reach it;
  // everything from `it` on begins later.
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    uint64_t prev_end = prev->first + prev->second;
    // Equality counts, so touching ranges merge: adding [5,10) to [0,5) sees prev_end 5 and widens
    // the new range to [0,10).
    if (prev_end >= start) {
      start = prev->first;
      end = std::max(end, prev_end);
      total_ -= prev->second;
      ranges_.erase(prev);
    }
  }
  // Absorbs each later range that starts inside or right at the end. With {0,2} and {5,2} held,
  // adding {2,3} first takes the left range, giving [0,5), then the range at 5, giving [0,7).
  while (it != ranges_.end() && it->first <= end) {
    end = std::max(end, it->first + it->second);
    total_ -= it->second;
    it = ranges_.erase(it);
  }
  // The absorbed lengths were subtracted above, so adding the merged length once keeps total_
  // exact. `it` is the following range, which makes it the right insertion hint.
  ranges_.emplace_hint(it, start, end - start);
  total_ += end - start;
  return *this;
}

Spans& Spans::remove(uint64_t start, uint64_t length) {
  if (length == 0) return *this;
  uint64_t end = saturating_end(start, length);
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    // The comparison is strict, unlike in add: a range that merely ends at start loses nothing.
    if (prev->first + prev->second > start) it = prev;
  }
  while (it != ranges_.end() && it->first < end) {
    uint64_t range_start = it->first;
    uint64_t range_end = range_start + it->second;
    total_ -= it->second;
    it = ranges_.erase(it);
    // What sticks out on either side is put back. Removing {4,2} from {0,10} leaves {0,4} here and
    // {6,4} below.
    if (range_start < start) {
      ranges_.emplace_hint(it, range_start, start - range_start);
      total_ += start - range_start;
    }
    if (range_end > end) {
      // Only the last range reaches past the removed one.
      ranges_.emplace_hint(it, end, range_end - end);
      total_ += range_end - end;
      break;
    }
  }
  return *this;
}

std::vector<std::pair<uint64_t, uint64_t>> Spans::ranges() const {
  return {ranges_.begin(), ranges_.end()};
}

void Spans::each(const std::function<void(uint64_t)>& f) const {
  for (const auto& [start, length] : ranges_) {
    for (uint64_t i = 0; i < length; ++i) f(start + i);
  }
}

bool Spans::contains(uint64_t start, uint64_t length) const {
  auto it = ranges_.upper_bound(start);
  if (it == ranges_.begin()) return false;
  --it;
  uint64_t range_end = it->first + it->second;
  // Testing start first keeps range_end - start from wrapping, and comparing length with that
  // difference avoids computing start + length. A zero length passes anywhere in a range, its end
  // offset included.
  return start <= range_end && length <= range_end - start;
}

Spans& Spans::operator+=(const Spans& other) {
  // Adding erases and reinserts map entries, which would invalidate the loop's iterator if both
  // sets were the same object.
  if (&other == this) return *this;
  for (const auto& [start, length] : other.ranges_) add(start, length);
  return *this;
}

Spans& Spans::operator-=(const Spans& other) {
  // The loop below would erase the entries it is iterating over, so subtracting a set from itself
  // just clears it.
  if (&other == this) {
    ranges_.clear();
    total_ = 0;
    return *this;
  }
  for (const auto& [start, length] : other.ranges_) remove(start, length);
  return *this;
}

// Walks both sets in step, at a cost linear in the number of ranges. For {0,10},{20,10} and
// {5,20},{40,5} it emits {5,5}, advances a, emits {20,5}, then advances b and finds no more
// overlap.
Spans operator&(const Spans& a, const Spans& b) {
  Spans out;
  auto i = a.ranges_.begin();
  auto j = b.ranges_.begin();
  while (i != a.ranges_.end() && j != b.ranges_.end()) {
    uint64_t i_end = i->first + i->second;
    uint64_t j_end = j->first + j->second;
    uint64_t lo = std::max(i->first, j->first);
    uint64_t hi = std::min(i_end, j_end);
    // Pieces cut from disjoint, non-touching ranges never touch each other,
    // so they are appended as they come.
    if (lo < hi) {
      out.ranges_.emplace_hint(out.ranges_.end(), lo, hi - lo);
      out.total_ += hi - lo;
    }
    // The range that ends first cannot meet anything further in the other set, so that side
    // advances.
    if (i_end < j_end) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

std::string Spans::dump() const { return dump_ranges(total_, *this); }

// --- DataSpans -------------------------------------------------------------

void DataSpans::add(uint64_t start, BytesView data) {
  // Must come before checked_end, which throws on a zero length.
  if (data.empty()) return;
  uint64_t end = checked_end(start, data.size());

  // The first piece that overlaps or touches the new bytes.
  auto it = pieces_.upper_bound(start);
  if (it != pieces_.begin()) {
    auto prev = std::prev(it);
    uint64_t prev_end = prev->first + prev->second.size();
    if (prev_end >= start) {
      if (prev_end >= end) {
        // Wholly inside one piece: overwrite in place.
        std::copy(data.begin(), data.end(), prev->second.data() + (start - prev->first));
        return;
      }
      it = prev;
    }
  }

  uint64_t new_start = start;
  Bytes merged;
  // True only if `it` was moved back to the previous piece, because upper_bound yields a piece
  // starting after start.
  if (it != pieces_.end() && it->first <= start) {
    // Keep the head of the piece the new bytes extend; reusing its buffer
    // keeps appends in offset order linear overall.
    new_start = it->first;
    merged = std::move(it->second);
    total_ -= merged.size();
    // Drops the old bytes from start onward. With "abc" at 0 and "xy" added at 2, "ab" stays and
    // the append gives "abxy".
    merged.resize(start - new_start);
    it = pieces_.erase(it);
  }
  merged.append(data);
  while (it != pieces_.end() && it->first <= end) {
    uint64_t piece_start = it->first;
    uint64_t piece_end = piece_start + it->second.size();
    total_ -= it->second.size();
    // Only bytes beyond the new end survive from a later piece. If it merely touches, the offset
    // is 0 and the whole piece is appended.
    if (piece_end > end) merged.append(it->second.view().substr(end - piece_start));
    it = pieces_.erase(it);
  }
  total_ += merged.size();
  pieces_.emplace_hint(it, new_start, std::move(merged));
}

void DataSpans::add(uint64_t start, Bytes&& data) {
  if (data.empty()) return;
  const uint64_t end = checked_end(start, data.size());
  // lower_bound also finds a piece starting exactly at start, which then counts as touching.
  auto next = pieces_.lower_bound(start);
  const bool touches_next = next != pieces_.end() && next->first <= end;
  const bool touches_prev =
      next != pieces_.begin() && std::prev(next)->first + std::prev(next)->second.size() >= start;
  if (touches_next || touches_prev) {
    // Any contact is left to the view overload, which does the merging and copies the bytes.
    add(start, data.view());
    return;
  }
  total_ += data.size();
  pieces_.emplace_hint(next, start, std::move(data));
}

std::optional<Bytes> DataSpans::get(uint64_t start, uint64_t length) const {
  if (length == 0) return Bytes();
  if (start > kMax - length) return std::nullopt;
  auto it = pieces_.upper_bound(start);
  if (it == pieces_.begin()) return std::nullopt;
  --it;
  uint64_t offset = start - it->first;
  // Checking the offset first keeps the subtraction from wrapping. Bytes that span a gap fail
  // here, since two pieces never touch.
  if (offset > it->second.size() || length > it->second.size() - offset) return std::nullopt;
  return Bytes(it->second.view().substr(offset, length));
}

void DataSpans::remove(uint64_t start, uint64_t length) {
  if (length == 0) return;
  uint64_t end = saturating_end(start, length);
  auto it = pieces_.upper_bound(start);
  if (it != pieces_.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second.size() > start) it = prev;
  }
  while (it != pieces_.end() && it->first < end) {
    uint64_t piece_start = it->first;
    uint64_t piece_end = piece_start + it->second.size();
    // The buffer is moved out before its map entry is erased, because both remainders are cut from
    // it.
    Bytes piece = std::move(it->second);
    total_ -= piece.size();
    it = pieces_.erase(it);
    bool last = piece_end > end;
    // The tail must be copied before the head is made, since resizing truncates the same buffer.
    // `it` then points at the tail, so the head's hint places it just before.
    if (last) {
      Bytes tail(piece.view().substr(end - piece_start));
      total_ += tail.size();
      it = pieces_.emplace_hint(it, end, std::move(tail));
    }
    if (piece_start < start) {
      piece.resize(start - piece_start);
      total_ += piece.size();
      pieces_.emplace_hint(it, piece_start, std::move(piece));
    }
    if (last) break;
  }
}

std::optional<Bytes> DataSpans::pop(uint64_t start, uint64_t length) {
  // Extracting the node takes over its buffer. A range that only starts at a piece, or lies inside
  // one, goes through get and remove below.
  if (auto it = pieces_.find(start);
      length > 0 && it != pieces_.end() && it->second.size() == length) {
    total_ -= length;
    auto node = pieces_.extract(it);
    return std::move(node.mapped());
  }
  std::optional<Bytes> data = get(start, length);
  if (data) remove(start, length);
  return data;
}

std::vector<std::pair<uint64_t, Bytes>> DataSpans::get_chunks() const {
  return {pieces_.begin(), pieces_.end()};
}

Spans DataSpans::get_spans() const {
  Spans spans;
  for (const auto& [start, data] : pieces_) spans.add(start, data.size());
  return spans;
}

std::string DataSpans::dump() const { return get_spans().dump(); }

}  // namespace orvanta::util
