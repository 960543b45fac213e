/*
 * Converts bytes to base64 text and back. The four public functions only choose an alphabet and
 * whether padding is used, and share one encoder and one decoder. Both work through a 24-bit or
 * running bit accumulator and keep no state between calls.
 */
#include "platform/web/base64.h"

#include <array>
#include <cstdint>

#include "platform/base/error.h"

namespace platform::web {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(BytesView data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: the single byte 0x41 gives the sextets 16 and 16,
    // "QQ", then "==" if padded.
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Bytes decode(std::string_view text, std::string_view alphabet, bool padded) {
  std::array<int8_t, 256> value;
  value.fill(-1);
  // Characters left at -1 are refused below, including a "=" that was not stripped from the end.
  for (size_t i = 0; i < alphabet.size(); ++i) value[static_cast<uint8_t>(alphabet[i])] = int8_t(i);

  size_t len = text.size();
  if (padded) {
    if (len % 4 != 0) throw ValueError("base64 text has a wrong length");
    size_t pads = 0;
    while (pads < 2 && len > 0 && text[len - 1] == '=') {
      --len;
      ++pads;
    }
  } else if (len % 4 == 1) {
    // One character over a multiple of four carries 6 bits, too few for a byte.
    throw ValueError("base64 text has a wrong length");
  }
  Bytes out;
  out.reserve(len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    int8_t v = value[static_cast<uint8_t>(text[i])];
    if (v < 0) throw ValueError("base64 text holds a character outside its alphabet");
    // Old bits shifted out of the top are already written; at most 12 are pending.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, so each byte string has one accepted spelling: "QQ==" decodes to
  // 0x41, while "QR==" leaves 0001 and is refused.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0)
    throw ValueError("base64 text does not end on a byte boundary");
  return out;
}

}  // namespace

std::string base64_encode(BytesView data) { return encode(data, kStandard, true); }
Bytes base64_decode(std::string_view text) { return decode(text, kStandard, true); }
std::string base64url_encode_unpadded(BytesView data) { return encode(data, kUrlSafe, false); }
Bytes base64url_decode_unpadded(std::string_view text) { return decode(text, kUrlSafe, false); }

}  // namespace platform::web
