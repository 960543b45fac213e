// The quoted literal form that messages use for values ("{!r}" fields).
//
// Text: in single quotes, unless it holds a single quote and no double
// quote, then in double quotes; backslash, the chosen quote and control
// characters are escaped (\n, \r, \t, \xNN); other characters stand as they
// are. Bytes: the same rules inside b'...', every byte outside printable
// ASCII as \xNN.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"

namespace platform {

std::string repr(std::string_view text);
inline std::string repr(const std::string& text) { return repr(std::string_view(text)); }
inline std::string repr(const char* text) { return repr(std::string_view(text)); }
std::string repr(BytesView bytes);
inline std::string repr(const Bytes& bytes) { return repr(bytes.view()); }
inline std::string repr(int64_t v) { return std::to_string(v); }
inline std::string repr(int v) { return std::to_string(v); }
inline std::string repr(uint64_t v) { return std::to_string(v); }
inline std::string repr(bool v) { return v ? "True" : "False"; }
// A missing value is "None".
template <typename T>
std::string repr(const std::optional<T>& v) {
  return v ? repr(*v) : std::string("None");
}

}  // namespace platform
