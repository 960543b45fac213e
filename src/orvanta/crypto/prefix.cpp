/*
 * Strips a required prefix and returns the rest, which is empty when the input is the prefix
 * alone.
 */
#include "orvanta/crypto/prefix.h"

#include <fmt/format.h>

#include "orvanta/crypto/error.h"

namespace orvanta::crypto {

Bytes remove_prefix(BytesView s, BytesView prefix) {
  if (!s.starts_with(prefix)) {
    throw BadPrefixError(fmt::format("did not see expected '{}' prefix", repr(prefix)));
  }
  return Bytes(s.substr(prefix.size()));
}

}  // namespace orvanta::crypto
