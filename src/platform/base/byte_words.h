// Tests on eight bytes at once, for scanners of text that is mostly plain:
// a word is loaded with load_word() and asked whether any of its bytes is
// one value or below one.
#pragma once

#include <cstdint>
#include <cstring>

namespace platform {

inline constexpr uint64_t kByteOnes = 0x0101010101010101ull;
inline constexpr uint64_t kByteHighBits = kByteOnes * 0x80;

// The eight bytes at `p`, in memory order.
inline uint64_t load_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether any byte of `w` is below `n` (n at most 0x80).
constexpr bool has_byte_below(uint64_t w, unsigned char n) {
  return ((w - kByteOnes * n) & ~w & kByteHighBits) != 0;
}

// Whether any byte of `w` is `b`.
constexpr bool has_byte(uint64_t w, unsigned char b) {
  return has_byte_below(w ^ (kByteOnes * b), 1);
}

}  // namespace platform
