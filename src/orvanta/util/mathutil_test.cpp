/*
 * Table-driven checks of the integer helpers, with rows at the top of the 64-bit range, where a
 * careless formula would wrap. A row whose rounded result does not fit holds 0 in that column, and
 * the loops read that 0 as a signal, not as an expected value.
 */
#include "orvanta/util/mathutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "orvanta/base.h"

namespace orvanta::util {
namespace {

constexpr uint64_t MAX = UINT64_MAX;

TEST(MathUtil, Rounding) {
  struct Case {
    uint64_t n, k, div_ceil, next_multiple, pad_size;
  };
  for (const auto& c : std::vector<Case>{
           {0, 5, 0, 0, 0},
           {1, 5, 1, 5, 4},
           {5, 5, 1, 5, 0},
           {6, 5, 2, 10, 4},
           {7, 1, 7, 7, 0},
           {MAX, 2, uint64_t{1} << 63, 0, 1},  // next multiple does not fit
           {MAX - 1, 2, MAX / 2, MAX - 1, 0},
           {MAX, MAX, 1, MAX, 0},
       }) {
    EXPECT_EQ(div_ceil(c.n, c.k), c.div_ceil) << c.n << " " << c.k;
    // 0 is a real answer only for n = 0. For MAX and 2 the quotient 2^63 exceeds MAX / 2 = 2^63 -
    // 1, so next_multiple must refuse.
    if (c.next_multiple != 0 || c.n == 0) {
      EXPECT_EQ(next_multiple(c.n, c.k), c.next_multiple);
    } else {
      EXPECT_THROW(next_multiple(c.n, c.k), AssertionError);
    }
    EXPECT_EQ(pad_size(c.n, c.k), c.pad_size) << c.n << " " << c.k;
  }
  EXPECT_THROW(div_ceil(1, 0), AssertionError);
  EXPECT_THROW(next_multiple(1, 0), AssertionError);
  EXPECT_THROW(pad_size(1, 0), AssertionError);
}

TEST(MathUtil, PowersAndLogs) {
  struct Case {
    uint64_t n, b, next_power, log_ceil, log_floor;
  };
  for (const auto& c : std::vector<Case>{
           {1, 2, 1, 0, 0},
           {2, 2, 2, 1, 1},
           {3, 2, 4, 2, 1},
           {255, 2, 256, 8, 7},
           {256, 2, 256, 8, 8},
           {257, 2, 512, 9, 8},
           {9, 3, 9, 2, 2},
           {10, 3, 27, 3, 2},
           {uint64_t{1} << 63, 2, uint64_t{1} << 63, 63, 63},
           {MAX, 10, 0, 20, 19},
       }) {
    // The row of MAX and 10 skips this check: the next power, 10^20, does not fit.
    if (c.next_power != 0) {
      EXPECT_EQ(next_power_of_k(c.n, c.b), c.next_power) << c.n;
    }
    EXPECT_EQ(log_ceil(c.n, c.b), c.log_ceil) << c.n << " " << c.b;
    EXPECT_EQ(log_floor(c.n, c.b), c.log_floor) << c.n << " " << c.b;
  }
  EXPECT_EQ(next_power_of_k(0, 2), 1u);
  EXPECT_EQ(log_ceil(0, 2), 0u);
  // The exponent 64 is returned although 2^64 itself cannot be held.
  EXPECT_EQ(log_ceil(MAX, 2), 64u);
  EXPECT_EQ(log_floor(MAX, 2), 63u);
  EXPECT_THROW(next_power_of_k(MAX, 2), AssertionError);  // 2^64 does not fit
  EXPECT_THROW(log_floor(0, 2), AssertionError);
  // Powers of 1 stay at 1, so no exponent would reach 5.
  EXPECT_THROW(log_ceil(5, 1), AssertionError);
}

}  // namespace
}  // namespace orvanta::util
