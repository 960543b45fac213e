// The application's name, release and version string.
#pragma once

#include <string>

namespace orvanta {

inline constexpr const char* appname = "quarn-vesk";
inline constexpr const char* release = "1.19.0";
// "quarn-vesk/1.19.0": what nodes report as their version and `--version` prints.
std::string version_string();

}  // namespace orvanta
