// Integer helpers for sizes, segments and tree shapes. All results are exact;
// a result that does not fit in 64 bits is an AssertionError, never a
// wrapped value.
#pragma once

#include <cstdint>

namespace orvanta::util {

// The smallest q with q * d >= n. d must be positive.
uint64_t div_ceil(uint64_t n, uint64_t d);
// The smallest multiple of k that is >= n (0 for n = 0). k must be positive.
uint64_t next_multiple(uint64_t n, uint64_t k);
// What must be added to n to reach a multiple of k (0 if n is one).
uint64_t pad_size(uint64_t n, uint64_t k);
// The smallest power of k (1 included) that is >= n. k must be at least 2.
uint64_t next_power_of_k(uint64_t n, uint64_t k);
// The smallest e with b^e >= n. b must be at least 2.
unsigned log_ceil(uint64_t n, uint64_t b);
// The largest e with b^e <= n. n must be at least 1, b at least 2.
unsigned log_floor(uint64_t n, uint64_t b);

}  // namespace orvanta::util
