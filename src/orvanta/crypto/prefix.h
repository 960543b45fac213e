// Prefixed byte strings ("pub-v0-...", "v0-...").
#pragma once

#include "orvanta/base.h"

namespace orvanta::crypto {

// `s` without its leading `prefix`; throws BadPrefixError when `s` does not
// begin with it.
Bytes remove_prefix(BytesView s, BytesView prefix);

}  // namespace orvanta::crypto
