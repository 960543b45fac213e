// Lower-case base32 (RFC 4648 alphabet, no padding): the text form of tub ids
// and swissnums.
#pragma once

#include <string>

#include "platform/base/bytes.h"

namespace platform::rpc {

std::string base32_encode(BytesView data);

}  // namespace platform::rpc
