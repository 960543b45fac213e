// Request routing by method and path.
//
//   Router<RouteFn> r;
//   r.add_matcher("si", is_storage_index_text);
//   r.add("GET", "/storage/v1/immutable/{si}/shares", list_shares);
//   auto m = r.match(req.method, req.path());
//   if (auto* miss = std::get_if<RouteMiss>(&m)) ...   // 404 or 405
//
// A pattern is a sequence of "/"-separated segments: literal text, or a
// "{name}" placeholder that takes one non-empty segment, accepted by the
// matcher registered under that name (any segment without one). Segments
// are compared after percent-decoding; a path with a broken escape matches
// nothing. A path that some route matches, but for another method, is a
// method miss (405); a path no route matches is a path miss (404).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::web {

// The segments of a path after its leading "/", percent-decoded; nullopt
// for a path that does not start with "/" or holds a broken escape.
std::optional<std::vector<std::string>> split_path(std::string_view path);

enum class RouteMiss { not_found, method_not_allowed };

using RouteParams = std::map<std::string, std::string, std::less<>>;

template <typename H>
class Router {
 public:
  struct Match {
    const H* handler;
    RouteParams params;
  };

  void add_matcher(std::string name, std::function<bool(std::string_view)> accepts) {
    matchers_[std::move(name)] = std::move(accepts);
  }

  void add(std::string method, std::string_view pattern, H handler) {
    Route r{std::move(method), {}, std::move(handler)};
    auto segments = split_path(pattern);
    if (segments) r.segments = std::move(*segments);
    routes_.push_back(std::move(r));
  }

  std::variant<Match, RouteMiss> match(std::string_view method, std::string_view path) const {
    auto segments = split_path(path);
    if (!segments) return RouteMiss::not_found;
    bool path_known = false;
    for (const Route& r : routes_) {
      RouteParams params;
      if (!matches(r, *segments, params)) continue;
      if (r.method != method) {
        path_known = true;
        continue;
      }
      return Match{&r.handler, std::move(params)};
    }
    return path_known ? RouteMiss::method_not_allowed : RouteMiss::not_found;
  }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    H handler;
  };

  bool matches(const Route& r, const std::vector<std::string>& segments,
               RouteParams& params) const {
    if (r.segments.size() != segments.size()) return false;
    for (size_t i = 0; i < segments.size(); ++i) {
      const std::string& p = r.segments[i];
      if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
        std::string name = p.substr(1, p.size() - 2);
        if (segments[i].empty()) return false;
        auto m = matchers_.find(name);
        if (m != matchers_.end() && !m->second(segments[i])) return false;
        params[name] = segments[i];
      } else if (p != segments[i]) {
        return false;
      }
    }
    return true;
  }

  std::map<std::string, std::function<bool(std::string_view)>, std::less<>> matchers_;
  std::vector<Route> routes_;
};

}  // namespace platform::web
