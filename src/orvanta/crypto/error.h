// The two failures of the cipher and signature wrappers.
#pragma once

#include "orvanta/base.h"

namespace orvanta::crypto {

// A signature did not verify. It carries no message: callers catch this one
// type whatever the reason (wrong key, tampered data, malformed signature).
PLATFORM_ERROR(BadSignature, Error, "orvanta.crypto.error.BadSignature");

// A key text (or other prefixed value) did not begin with its prefix.
PLATFORM_ERROR(BadPrefixError, Error, "orvanta.crypto.error.BadPrefixError");

}  // namespace orvanta::crypto
