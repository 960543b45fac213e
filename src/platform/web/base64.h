// Base64 (RFC 4648): the standard alphabet with "=" padding, and the
// URL-safe alphabet without it. Decoding is strict: characters outside the
// alphabet, misplaced or missing padding and non-zero unused bits are
// refused with ValueError.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/bytes.h"

namespace platform::web {

std::string base64_encode(BytesView data);
Bytes base64_decode(std::string_view text);

std::string base64url_encode_unpadded(BytesView data);
Bytes base64url_decode_unpadded(std::string_view text);

}  // namespace platform::web
