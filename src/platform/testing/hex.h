// Lower-case hexadecimal text of bytes and back, for test vectors.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/bytes.h"

namespace platform::testing {

inline std::string hex(BytesView b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * b.size());
  for (uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Pairs of hex digits; a trailing odd digit is ignored.
inline Bytes unhex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace platform::testing
