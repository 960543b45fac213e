/*
 * Rounding and logarithm helpers that test a bound by division before they multiply, so no product
 * wraps. A zero divisor or a base below 2 is refused first, since it would divide by zero or keep
 * the loops from advancing.
 */
#include "orvanta/util/mathutil.h"

#include "orvanta/util/assertutil.h"

namespace orvanta::util {

uint64_t div_ceil(uint64_t n, uint64_t d) {
  precondition(d > 0, "div_ceil by zero");
  // n / d + (n % d != 0) cannot overflow, unlike (n + d - 1) / d.
  return n / d + (n % d != 0 ? 1 : 0);
}

uint64_t next_multiple(uint64_t n, uint64_t k) {
  precondition(k > 0, "next_multiple of zero");
  uint64_t q = div_ceil(n, k);
  precondition(q <= UINT64_MAX / k, "next_multiple overflows", n, k);
  return q * k;
}

uint64_t pad_size(uint64_t n, uint64_t k) {
  precondition(k > 0, "pad_size of zero");
  uint64_t r = n % k;
  return r == 0 ? 0 : k - r;
}

uint64_t next_power_of_k(uint64_t n, uint64_t k) {
  precondition(k >= 2, "next_power_of_k needs k >= 2", k);
  uint64_t p = 1;
  while (p < n) {
    precondition(p <= UINT64_MAX / k, "next_power_of_k overflows", n, k);
    p *= k;
  }
  return p;
}

unsigned log_ceil(uint64_t n, uint64_t b) {
  precondition(b >= 2, "log_ceil needs b >= 2", b);
  unsigned e = 0;
  uint64_t p = 1;
  while (p < n) {
    // Counted before the overflow test: for n = UINT64_MAX and b = 2, p stops at 2^63 with e = 64.
    ++e;
    // Once b^e would exceed the 64-bit range it exceeds n too.
    if (p > UINT64_MAX / b) break;
    p *= b;
  }
  return e;
}

unsigned log_floor(uint64_t n, uint64_t b) {
  precondition(n >= 1, "log_floor needs n >= 1", n);
  precondition(b >= 2, "log_floor needs b >= 2", b);
  unsigned e = 0;
  uint64_t p = 1;
  // Same as p * b <= n without the overflow: n = 10 and b = 3 take p to 3, then 9, giving 2.
  while (p <= n / b) {
    p *= b;
    ++e;
  }
  return e;
}

}  // namespace orvanta::util
