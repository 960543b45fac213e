#include "platform/base/allocator.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace platform {

void tune_allocator() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_ARENA_MAX, 2);
}

Bytes zeroed_large_buffer(size_t size) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  Bytes out;
  out.reserve(size);
  // Only the whole huge pages inside the buffer are marked, before anything
  // touches them; a refusal (no huge pages here) leaves ordinary pages.
  const auto begin = reinterpret_cast<uintptr_t>(out.data());
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last > first)
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // NOLINT: advice only
  out.resize(size, 0);
  return out;
}

}  // namespace platform
