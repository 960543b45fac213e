/*
 * Turns bytes into base32 text, five bits per character, highest bits first.
 */
#include "platform/rpc/base32.h"

namespace platform::rpc {

std::string base32_encode(BytesView data) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(acc >> bits) & 31];
    }
  }
  // Pads the rest with zero bits: 0xff gives "7", then 111 becomes 11100, "4".
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

}  // namespace platform::rpc
