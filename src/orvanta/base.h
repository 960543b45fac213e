// What every file of the node's code uses: byte strings, the error root and
// the generic error kinds, and the quoted literal form for messages.
#pragma once

#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/base/repr.h"

namespace orvanta {

using platform::Bytes;
using platform::BytesView;
using platform::to_bytes;
using platform::to_text;
using namespace platform::literals;

using platform::AssertionError;
using platform::Error;
using platform::IndexError;
using platform::KeyError;
using platform::NotImplementedError;
using platform::OSError;
using platform::RuntimeError;
using platform::TypeError;
using platform::ValueError;

using platform::repr;

}  // namespace orvanta
