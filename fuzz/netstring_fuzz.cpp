// Netstring framing and base32 text, both read from outside (stored
// directories, extension blocks, URLs, announcements). The first byte
// chooses the count and whether a trailer is required; the rest is the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "orvanta/util/base32.h"
#include "orvanta/util/netstring.h"

namespace util = orvanta::util;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const orvanta::BytesView input(data + 1, size - 1);

  // Framing: results stay inside the data, and re-framing the parts takes no
  // more bytes than were consumed (a length may carry leading zeros).
  try {
    const size_t count = mode & 7;
    std::optional<orvanta::BytesView> trailer;
    if (mode & 8) trailer = input.substr(input.size() / 2);
    auto r = util::split_netstring(input, count, 0, trailer);
    if (r.position > input.size() || r.parts.size() != count) std::abort();
    orvanta::Bytes again;
    for (const auto& p : r.parts) again += util::netstring(p);
    if (trailer) again += *trailer;
    if (again.size() > r.position) std::abort();
  } catch (const orvanta::Error&) {
  }

  // Base32: exactly the canonical texts decode, and they round-trip.
  const bool canonical = util::could_be_base32_encoded(input);
  try {
    orvanta::Bytes raw = util::a2b(input);
    if (!canonical || util::b2a(raw) != input) std::abort();
    if (!util::is_base32_of_length(input, raw.size())) std::abort();
  } catch (const orvanta::AssertionError&) {
    if (canonical) std::abort();
  }
  return 0;
}
