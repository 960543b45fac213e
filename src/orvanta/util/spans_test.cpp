/*
 * Checks the range set and the sparse byte buffer with worked cases, offsets near the 64-bit
 * limit, and long random runs. The tables compare the exact pieces left after an operation, and
 * mostly the length too, because the total is kept separately from the map. The random tests apply
 * each change both to the real object and to a simple model with one entry per offset. After each
 * step they rebuild the merged form from the model and compare it, then try a random query.
 */
#include "orvanta/util/spans.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace orvanta::util {
namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The merged ranges of a set of integers: the shape Spans must keep.
Ranges ranges_of(const std::set<uint64_t>& model) {
  // Relies on the set's ascending order: an offset equal to the end of the last range extends it,
  // anything else opens a new one. {1, 2, 7} gives {1,2},{7,1}.
  Ranges out;
  for (uint64_t i : model) {
    if (!out.empty() && out.back().first + out.back().second == i) {
      ++out.back().second;
    } else {
      out.emplace_back(i, 1);
    }
  }
  return out;
}

TEST(SpansTest, TouchingRangesMergeAndRemoveSplits) {
  Spans s;
  s.add(0, 5).add(5, 5);
  EXPECT_EQ(s.ranges(), (Ranges{{0, 10}}));
  EXPECT_EQ(s.len(), 10u);
  // Cuts offsets 3 and 4 out of [0,10), so one range becomes two and the length falls from 10 to
  // 8.
  s.remove(3, 2);
  EXPECT_EQ(s.ranges(), (Ranges{{0, 3}, {5, 5}}));
  EXPECT_EQ(s.len(), 8u);
  EXPECT_TRUE(s.contains(0, 3));
  EXPECT_FALSE(s.contains(2, 4));  // crosses the gap
  EXPECT_EQ(s.dump(), "len=8: [0-2],[5-9]");
}

TEST(SpansTest, AddMergesAsExpected) {
  struct Case {
    const char* what;
    Ranges initial;
    std::pair<uint64_t, uint64_t> added;
    Ranges expected;
  };
  const Case cases[] = {
      {"into empty", {}, {4, 2}, {{4, 2}}},
      {"before, with a gap", {{10, 5}}, {0, 9}, {{0, 9}, {10, 5}}},
      {"touching the start", {{10, 5}}, {5, 5}, {{5, 10}}},
      {"touching the end", {{10, 5}}, {15, 1}, {{10, 6}}},
      {"after, with a gap", {{10, 5}}, {16, 1}, {{10, 5}, {16, 1}}},
      {"inside", {{10, 5}}, {11, 2}, {{10, 5}}},
      {"covering", {{10, 5}}, {0, 100}, {{0, 100}}},
      {"bridging two", {{0, 2}, {5, 2}}, {2, 3}, {{0, 7}}},
      {"swallowing several", {{0, 1}, {3, 1}, {6, 1}, {9, 1}, {20, 1}}, {1, 9}, {{0, 10}, {20, 1}}},
      {"overlapping the left one only", {{0, 4}, {8, 4}}, {2, 4}, {{0, 6}, {8, 4}}},
  };
  // In the case that swallows several, {1,9} touches {0,1} on the left and ends at 10. It absorbs
  // the ranges at 3, 6 and 9 but leaves the one at 20.
  for (const auto& c : cases) {
    Spans s(c.initial);
    s.add(c.added.first, c.added.second);
    EXPECT_EQ(s.ranges(), c.expected) << c.what;
    uint64_t total = 0;
    // Summed from the expected ranges, so a total that drifted away from the map would show.
    for (const auto& r : c.expected) total += r.second;
    EXPECT_EQ(s.len(), total) << c.what;
  }
}

TEST(SpansTest, RemoveCutsShortensAndSplits) {
  struct Case {
    const char* what;
    std::pair<uint64_t, uint64_t> removed;
    Ranges expected;
  };
  // From {[0,10), [20,10)}.
  const Case cases[] = {
      {"nothing held", {10, 10}, {{0, 10}, {20, 10}}},
      {"the head", {0, 3}, {{3, 7}, {20, 10}}},
      {"the tail", {8, 2}, {{0, 8}, {20, 10}}},
      {"the middle", {4, 2}, {{0, 4}, {6, 4}, {20, 10}}},
      {"across both", {5, 20}, {{0, 5}, {25, 5}}},
      {"one whole range", {0, 10}, {{20, 10}}},
      {"everything", {0, 100}, {}},
      {"zero length", {5, 0}, {{0, 10}, {20, 10}}},
      {"to the largest offset", {25, kMax - 25}, {{0, 10}, {20, 5}}},
  };
  // In the case across both ranges, [5,25) shortens the first to {0,5} and leaves {25,5} of the
  // second. The case at the largest offset ends exactly at kMax.
  for (const auto& c : cases) {
    Spans s{{0, 10}, {20, 10}};
    s.remove(c.removed.first, c.removed.second);
    EXPECT_EQ(s.ranges(), c.expected) << c.what;
  }
}

TEST(SpansTest, RefusesEmptyAndOverflowingRanges) {
  Spans s;
  EXPECT_THROW(s.add(3, 0), AssertionError);
  // kMax - 9 plus 10 is one past kMax and would wrap to 0.
  EXPECT_THROW(s.add(kMax - 9, 10), AssertionError);
  // Both refusals happen before the map is touched, so the set is still empty.
  EXPECT_FALSE(s);
  s.add(kMax - 10, 10);  // ends exactly at the largest offset
  EXPECT_EQ(s.len(), 10u);
  EXPECT_TRUE(s.contains(kMax - 1, 1));
  // One offset remains from kMax - 1 to the end of the range, far fewer than asked; computing
  // start + length would have wrapped.
  EXPECT_FALSE(s.contains(kMax - 1, kMax));
  // The last offset held is kMax - 1, since the range's exclusive end is kMax itself.
  EXPECT_EQ(s.dump(), "len=10: [18446744073709551605-18446744073709551614]");
}

TEST(SpansTest, SetOperations) {
  Spans a{{0, 10}, {20, 10}};
  Spans b{{5, 20}, {40, 5}};
  // {5,20} overlaps both ranges of a and joins them into {0,30}; {40,5} stays apart.
  EXPECT_EQ((a + b).ranges(), (Ranges{{0, 30}, {40, 5}}));
  EXPECT_EQ((a - b).ranges(), (Ranges{{0, 5}, {25, 5}}));
  EXPECT_EQ((b - a).ranges(), (Ranges{{10, 10}, {40, 5}}));
  EXPECT_EQ((a & b).ranges(), (Ranges{{5, 5}, {20, 5}}));
  EXPECT_EQ((a & b).len(), 10u);
  // {10,10} fills exactly the gap between a's ranges, so each overlap has equal bounds and is
  // dropped.
  EXPECT_FALSE(a & Spans(10, 10));  // touching is not intersecting

  Spans c = a;
  c += b;
  EXPECT_EQ(c, a + b);
  Spans& same = c;  // subtracting a set from itself, through a second name
  c -= same;
  EXPECT_FALSE(c);
  // Checks the total separately, because the bool test looks only at the ranges.
  EXPECT_EQ(c.len(), 0u);
}

TEST(SpansTest, EachGivesEveryInteger) {
  std::vector<uint64_t> seen;
  Spans{{1, 2}, {7, 1}}.each([&](uint64_t i) { seen.push_back(i); });
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 7}));
}

// Random additions and removals checked against a plain set of integers.
TEST(SpansTest, AgreesWithASetOfIntegers) {
  // The fixed seed makes a failing step repeatable. Positions up to 150 with lengths up to 20 keep
  // the ranges crowded, so merges and splits occur often.
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<uint64_t> pos(0, 150);
  std::uniform_int_distribution<uint64_t> len(1, 20);
  Spans s;
  std::set<uint64_t> model;
  for (int step = 0; step < 2000; ++step) {
    uint64_t start = pos(rng);
    uint64_t length = len(rng);
    // About two additions for each removal, so the set stays well filled.
    if (rng() % 3 != 0) {
      s.add(start, length);
      for (uint64_t i = start; i < start + length; ++i) model.insert(i);
    } else {
      s.remove(start, length);
      for (uint64_t i = start; i < start + length; ++i) model.erase(i);
    }
    ASSERT_EQ(s.ranges(), ranges_of(model)) << "step " << step;
    ASSERT_EQ(s.len(), model.size());

    uint64_t qs = pos(rng);
    uint64_t ql = len(rng);
    bool inside = false;
    // The query counts as inside only if a single merged range holds it all. The sums stay small
    // here, so plain addition cannot wrap.
    for (const auto& [rs, rl] : ranges_of(model)) inside |= rs <= qs && qs + ql <= rs + rl;
    ASSERT_EQ(s.contains(qs, ql), inside) << qs << "+" << ql;

    // Intersection with a random other set.
    Spans other{{pos(rng), len(rng)}, {pos(rng), len(rng)}};
    // Built offset by offset from the model, independently of the operator under test.
    std::set<uint64_t> both;
    for (const auto& [os, ol] : other) {
      for (uint64_t i = os; i < os + ol; ++i) {
        if (model.count(i)) both.insert(i);
      }
    }
    ASSERT_EQ((s & other).ranges(), ranges_of(both));
  }
}

// --- DataSpans ---------------------------------------------------------------

using Chunks = std::vector<std::pair<uint64_t, Bytes>>;

TEST(DataSpansTest, NewBytesReplaceOldAndTouchingPiecesMerge) {
  DataSpans ds;
  ds.add(0, "abc"_b);
  // Offset 2 already holds "c", which "x" replaces, while "y" extends the piece by one.
  ds.add(2, "xy"_b);
  EXPECT_EQ(ds.get_chunks(), (Chunks{{0, "abxy"_b}}));
  EXPECT_EQ(ds.get(1, 3), "bxy"_b);
  EXPECT_EQ(ds.get(3, 2), std::nullopt);  // runs past the end
  // Popping the front shortens the piece, so the rest is now keyed at 2.
  EXPECT_EQ(ds.pop(0, 2), "ab"_b);
  EXPECT_EQ(ds.get_chunks(), (Chunks{{2, "xy"_b}}));
  EXPECT_EQ(ds.len(), 2u);
}

TEST(DataSpansTest, AddCases) {
  struct Case {
    const char* what;
    Chunks initial;
    std::pair<uint64_t, Bytes> added;
    Chunks expected;
  };
  const Case cases[] = {
      {"inside one piece", {{10, "abcdef"_b}}, {12, "XY"_b}, {{10, "abXYef"_b}}},
      {"exactly over a piece", {{10, "abc"_b}}, {10, "XYZ"_b}, {{10, "XYZ"_b}}},
      {"touching before", {{10, "abc"_b}}, {8, "XY"_b}, {{8, "XYabc"_b}}},
      {"touching after", {{10, "abc"_b}}, {13, "XY"_b}, {{10, "abcXY"_b}}},
      {"with gaps", {{10, "abc"_b}}, {20, "X"_b}, {{10, "abc"_b}, {20, "X"_b}}},
      {"over the tail and the next head",
       {{0, "abcd"_b}, {6, "efgh"_b}},
       {2, "XYZWV"_b},
       {{0, "abXYZWVfgh"_b}}},
      {"covering several",
       {{1, "a"_b}, {3, "b"_b}, {5, "c"_b}},
       {0, "0123456"_b},
       {{0, "0123456"_b}}},
      {"bridging two", {{0, "ab"_b}, {4, "ef"_b}}, {2, "cd"_b}, {{0, "abcdef"_b}}},
      {"empty data", {{0, "ab"_b}}, {5, Bytes()}, {{0, "ab"_b}}},
  };
  // Each case through both entries: bytes viewed, and bytes handed over.
  for (const bool moved : {false, true}) {
    // In the case over a tail and the next head, the new bytes cover [2,7). "ab" is kept from the
    // first piece and "fgh" from the second, giving one piece of ten bytes.
    for (const auto& c : cases) {
      DataSpans ds;
      for (const auto& [start, data] : c.initial) ds.add(start, data);
      if (moved) {
        // Makes a temporary copy to hand over, because the table is const and its data is used in
        // both passes.
        ds.add(c.added.first, Bytes(c.added.second));
      } else {
        ds.add(c.added.first, c.added.second.view());
      }
      EXPECT_EQ(ds.get_chunks(), c.expected) << c.what << (moved ? ", moved" : "");
      uint64_t total = 0;
      for (const auto& [start, data] : c.expected) total += data.size();
      EXPECT_EQ(ds.len(), total) << c.what;
    }
  }
}

TEST(DataSpansTest, RemoveAndPop) {
  DataSpans ds;
  ds.add(0, "0123456789"_b);
  ds.add(20, "abcdefghij"_b);
  ds.remove(4, 2);
  // Removes [8,22), which spans the gap: "6789" at 6 shrinks to "67", and the second piece loses
  // "ab" and is keyed at 22.
  ds.remove(8, 14);
  EXPECT_EQ(ds.get_chunks(), (Chunks{{0, "0123"_b}, {6, "67"_b}, {22, "cdefghij"_b}}));
  EXPECT_EQ(ds.get_spans(), (Spans{{0, 4}, {6, 2}, {22, 8}}));
  EXPECT_EQ(ds.dump(), "len=14: [0-3],[6-7],[22-29]");

  // Offsets 4 and 5 were removed above, so the range [2,7) is incomplete.
  EXPECT_EQ(ds.pop(2, 5), std::nullopt);  // not all held: nothing removed
  EXPECT_EQ(ds.len(), 14u);
  // Taken from the middle of the piece at 22, leaving "c" before it and "ghij" at 26.
  EXPECT_EQ(ds.pop(23, 3), "def"_b);
  EXPECT_EQ(ds.get_chunks(), (Chunks{{0, "0123"_b}, {6, "67"_b}, {22, "c"_b}, {26, "ghij"_b}}));
  EXPECT_EQ(ds.get(7, 0), Bytes());
  // A whole piece, and a range that only starts where one does.
  EXPECT_EQ(ds.pop(6, 2), "67"_b);
  // The piece at 26 has four bytes, so the whole-piece path does not apply and "ij" must remain,
  // keyed at 28.
  EXPECT_EQ(ds.pop(26, 2), "gh"_b);
  EXPECT_EQ(ds.get_chunks(), (Chunks{{0, "0123"_b}, {22, "c"_b}, {28, "ij"_b}}));
  EXPECT_EQ(ds.len(), 7u);
}

TEST(DataSpansTest, LargeOffsets) {
  DataSpans ds;
  // Three bytes from kMax - 3 end exactly at kMax, the highest end allowed.
  ds.add(kMax - 3, "abc"_b);
  EXPECT_THROW(ds.add(kMax - 2, "abcd"_b), AssertionError);
  EXPECT_EQ(ds.get(kMax - 2, 2), "bc"_b);
  // The length alone makes the range run past kMax, which get answers with no value instead of
  // throwing.
  EXPECT_EQ(ds.get(kMax - 2, kMax), std::nullopt);
  // The end is clamped to kMax, so just the byte at kMax - 1, "c", is dropped.
  ds.remove(kMax - 1, kMax);
  EXPECT_EQ(ds.get_chunks(), (Chunks{{kMax - 3, "ab"_b}}));
}

// Random additions and removals checked against a map of single bytes.
TEST(DataSpansTest, AgreesWithAMapOfBytes) {
  std::mt19937_64 rng(77);
  std::uniform_int_distribution<uint64_t> pos(0, 120);
  std::uniform_int_distribution<uint64_t> len(1, 16);
  DataSpans ds;
  std::map<uint64_t, uint8_t> model;
  for (int step = 0; step < 2000; ++step) {
    uint64_t start = pos(rng);
    uint64_t length = len(rng);
    if (rng() % 3 != 0) {
      Bytes data;
      for (uint64_t i = 0; i < length; ++i) {
        uint8_t b = static_cast<uint8_t>(rng());
        data.push_back(b);
        // Overwrites any earlier byte at that offset, matching the rule that new bytes win.
        model[start + i] = b;
      }
      // Alternates between the two add overloads, so both are tested against the same evolving
      // state.
      if (step % 2 == 0) {
        ds.add(start, data.view());
      } else {
        ds.add(start, std::move(data));
      }
    } else {
      ds.remove(start, length);
      for (uint64_t i = start; i < start + length; ++i) model.erase(i);
    }
    Chunks expected;
    for (const auto& [off, b] : model) {
      // Consecutive offsets are joined into one chunk, the form the buffer must hold after each
      // change.
      if (!expected.empty() && expected.back().first + expected.back().second.size() == off) {
        expected.back().second.push_back(b);
      } else {
        expected.emplace_back(off, Bytes(1, b));
      }
    }
    ASSERT_EQ(ds.get_chunks(), expected) << "step " << step;
    ASSERT_EQ(ds.len(), model.size());

    uint64_t qs = pos(rng);
    uint64_t ql = len(rng);
    // Starts as empty bytes and grows with each offset found. The first missing offset resets it,
    // which also ends the loop, because get gives all the bytes or none.
    std::optional<Bytes> want = Bytes();
    for (uint64_t i = qs; i < qs + ql && want; ++i) {
      auto it = model.find(i);
      if (it == model.end()) {
        want.reset();
      } else {
        want->push_back(it->second);
      }
    }
    ASSERT_EQ(ds.get(qs, ql), want) << qs << "+" << ql;
  }
}

}  // namespace
}  // namespace orvanta::util
