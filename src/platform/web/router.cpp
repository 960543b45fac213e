/*
 * Splits a path at its slashes and decodes each segment, for route patterns and request paths
 * alike.
 */
#include "platform/web/router.h"

#include "platform/web/http.h"

namespace platform::web {

std::optional<std::vector<std::string>> split_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string> out;
  std::string current;
  // Runs one step past the end to store the last segment: "/" gives one empty segment, "/a%2Fb"
  // the single segment "a/b".
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      out.push_back(std::move(current));
      current.clear();
      continue;
    }
    char c = path[i];
    if (c == '%') {
      if (i + 2 >= path.size()) return std::nullopt;
      int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      current += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      current += c;
    }
  }
  return out;
}

}  // namespace platform::web
