/*
 * Encodes bytes to base32 and decodes only text that the encoder could have produced. One
 * canonical check guards every way into the decoder, which itself tests nothing, so any new caller
 * of decode must run that check first. Encoder and decoder both shift bits through a small
 * accumulator, highest bits first, and the storage index and node id forms are thin layers over
 * them. The lookup table is built at compile time from the alphabet in the header.
 */
#include "orvanta/util/base32.h"

#include <array>
#include <cstdint>

#include "orvanta/util/assertutil.h"

namespace orvanta::util {
namespace {

// The value of each alphabet character, -1 for every other byte.
constexpr std::array<int8_t, 256> make_values() {
  std::array<int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (size_t i = 0; i < rfc3548_alphabet.size(); ++i)
    v[static_cast<uint8_t>(rfc3548_alphabet[i])] = static_cast<int8_t>(i);
  return v;
}
constexpr std::array<int8_t, 256> kValues = make_values();

// The cast matters where char is signed: a byte above 127 would otherwise give a negative index.
int value_of(char c) { return kValues[static_cast<uint8_t>(c)]; }

// Significant bits of the last character for a text length modulo 8; 0 for
// the lengths that whole bytes cannot give.
constexpr int kFinalBits[8] = {5, 0, 3, 0, 1, 4, 0, 2};

bool canonical(std::string_view text) {
  if (text.empty()) return true;
  // A length of 26 leaves 2 modulo 8: two characters hold 10 bits, one byte uses 8, so the last
  // character carries 3.
  int bits = kFinalBits[text.size() % 8];
  if (bits == 0) return false;
  for (char c : text.substr(0, text.size() - 1))
    if (value_of(c) < 0) return false;
  return is_base32_final_char(text.back(), bits);
}

}  // namespace

bool is_base32_char(char c) { return value_of(c) >= 0; }

bool is_base32_final_char(char c, int bits) {
  int v = value_of(c);
  if (v < 0 || bits < 1 || bits > 5) return false;
  int spare = 5 - bits;
  // With 3 significant bits the mask is 3, so 'y' (24) passes and 'b' (1) does not.
  return (v & ((1 << spare) - 1)) == 0;
}

// Whole groups are counted apart from the remainder, which keeps the product small for large n.
// Adding 4 rounds up: 16 bytes give 3 * 8 + 12 / 5 = 26.
size_t base32_length(size_t nbytes) { return nbytes / 5 * 8 + ((nbytes % 5) * 8 + 4) / 5; }

bool is_base32_of_length(std::string_view text, size_t nbytes) {
  return text.size() == base32_length(nbytes) && canonical(text);
}

bool is_base32_of_length(BytesView text, size_t nbytes) {
  return is_base32_of_length(text.as_chars(), nbytes);
}

Bytes b2a(BytesView data) {
  Bytes out;
  out.resize(base32_length(data.size()));
  size_t o = 0;
  uint32_t acc = 0;
  int nbits = 0;
  for (uint8_t b : data.as_chars()) {
    acc = (acc << 8) | b;
    nbits += 8;
    while (nbits >= 5) {
      nbits -= 5;
      out.at_mut(o++) = rfc3548_alphabet[(acc >> nbits) & 31];
    }
    // Drops the bits already written, so at most 4 carry over and the accumulator never exceeds 12
    // bits.
    acc &= (1u << nbits) - 1;
  }
  // The remaining bits move to the top of the last character with zeros below, as canonical
  // requires. For "f" the leftover 110 becomes 11000, which is 'y'.
  if (nbits > 0) out.at_mut(o++) = rfc3548_alphabet[(acc << (5 - nbits)) & 31];
  return out;
}

std::optional<Bytes> b2a_or_none(std::optional<BytesView> data) {
  if (!data) return std::nullopt;
  return b2a(*data);
}

bool could_be_base32_encoded(std::string_view text) { return canonical(text); }

bool could_be_base32_encoded(BytesView text) { return canonical(text.as_chars()); }

namespace {

// The bytes of text already found canonical: its length gives their number
// exactly, and the leftover bits are the spare ones, zero in canonical text.
// Each whole group of 8 characters is 5 bytes.
Bytes decode(std::string_view text) {
  // Rounds down, leaving out the spare bits: 26 characters hold 130 bits and give 16 bytes.
  Bytes out(text.size() * 5 / 8, 0);
  uint8_t* o = out.udata();
  const char* p = text.data();
  const char* end = p + text.size();
  for (; end - p >= 8; p += 8, o += 5) {
    uint64_t group = 0;
    for (int i = 0; i < 8; ++i) group = (group << 5) | static_cast<uint64_t>(value_of(p[i]));
    // The group holds 40 bits, so the first byte is taken from bit 32 upwards and the last from
    // bit 0.
    for (int i = 0; i < 5; ++i) o[i] = static_cast<uint8_t>(group >> (32 - 8 * i));
  }
  uint32_t acc = 0;
  int nbits = 0;
  // At most 7 characters remain; bits left over at the end are the spare zeros and are dropped.
  for (; p != end; ++p) {
    acc = (acc << 5) | static_cast<uint32_t>(value_of(*p));
    nbits += 5;
    if (nbits >= 8) {
      nbits -= 8;
      *o++ = static_cast<uint8_t>(acc >> nbits);
      acc &= (1u << nbits) - 1;
    }
  }
  return out;
}

}  // namespace

Bytes a2b(std::string_view text) {
  // Must come before decode, where the -1 of a foreign character would turn into set bits.
  precondition(canonical(text), "not canonical base32", text);
  return decode(text);
}

Bytes a2b(BytesView text) {
  precondition(canonical(text.as_chars()), "not canonical base32", text);
  return decode(text.as_chars());
}

std::optional<Bytes> a2b_if_canonical(BytesView text) {
  if (!canonical(text.as_chars())) return std::nullopt;
  return decode(text.as_chars());
}

Bytes si_b2a(BytesView storage_index) { return b2a(storage_index); }

Bytes si_a2b(BytesView text) { return a2b(text); }

Bytes si_a2b(std::string_view text) { return a2b(text); }

std::string si_to_human_readable(BytesView storage_index) { return to_text(b2a(storage_index)); }

std::string storage_index_to_dir(BytesView storage_index) {
  precondition(storage_index.size() == 16, "storage index must be 16 bytes", storage_index.size(),
               storage_index);
#ifdef _WIN32
  constexpr char sep = '\\';
#else
  constexpr char sep = '/';
#endif
  std::string sia = si_to_human_readable(storage_index);
  return sia.substr(0, 2) + sep + sia;
}

std::string nodeid_b2a(BytesView nodeid) { return to_text(b2a(nodeid)); }

std::string shortnodeid_b2a(BytesView nodeid) { return nodeid_b2a(nodeid).substr(0, 8); }

}  // namespace orvanta::util
