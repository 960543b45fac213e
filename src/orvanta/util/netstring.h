// Netstrings: "<decimal length>:<bytes>,", the framing used inside hashes
// and stored records.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "orvanta/base.h"

namespace orvanta::util {

Bytes netstring(BytesView s);
// Only byte strings are framed; text must be encoded first.
Bytes netstring(std::string_view) = delete;

struct SplitNetstringResult {
  std::vector<Bytes> parts;
  size_t position = 0;  // the first byte not consumed
};

// Reads up to `count` netstrings from data at `position`, stopping early at
// the end of the data. Fewer than count: ValueError "ran out of netstrings".
// With a required trailer, the rest of the data must equal it exactly
// (ValueError "leftover data in netstrings"); the position is then past it.
// Framing faults: no ':' or a length that is not plain ASCII digits is a
// ValueError; a length beyond the data or a missing ',' is an AssertionError.
SplitNetstringResult split_netstring(BytesView data, size_t count, size_t position = 0,
                                     std::optional<BytesView> required_trailer = std::nullopt);

// The same, with each part a view into `data` instead of a copy.
struct SplitNetstringViews {
  std::vector<BytesView> parts;
  size_t position = 0;
};
SplitNetstringViews split_netstring_views(BytesView data, size_t count, size_t position = 0,
                                          std::optional<BytesView> required_trailer = std::nullopt);

// The netstring at `position` of `data` when it is plainly well formed
// (digits, ':', the bytes, ','), with `position` moved past it; otherwise
// nothing, and `position` is left alone. It reports no fault: a caller
// that must tell what is wrong reads the data with split_netstring_views.
std::optional<BytesView> plain_netstring(BytesView data, size_t& position);

}  // namespace orvanta::util
