// Checks that raise AssertionError, an ordinary failure that propagates like
// any other (outside input reaches many of them; none may end the process).
//
//   precondition(si.size() == 16, "storage index must be 16 bytes", si);
//
// The message lists the given values: text values as they are when first
// (a description), every other value in its quoted literal form.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvanta/base.h"

namespace orvanta::util {

namespace detail {

template <typename T>
std::string assert_repr(const T& v) {
  if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, BytesView> ||
                std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                std::is_same_v<T, bool>) {
    return repr(v);
  } else if constexpr (std::is_convertible_v<const T&, const char*>) {
    return repr(static_cast<const char*>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return std::to_string(static_cast<long long>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(static_cast<unsigned long long>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  } else {
    return repr(v);
  }
}

// "<kind>: <v1>, <v2>, ..." where a leading text value is a description and
// stands unquoted.
template <typename... Ts>
std::string assert_message(std::string_view kind, const Ts&... values) {
  std::string m(kind);
  bool first = true;
  auto add = [&](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    m += first ? ": " : ", ";
    if constexpr (std::is_convertible_v<const V&, std::string_view> && !std::is_same_v<V, Bytes> &&
                  !std::is_same_v<V, BytesView>) {
      if (first) {
        m += std::string_view(v);
        first = false;
        return;
      }
    }
    m += assert_repr(v);
    first = false;
  };
  (add(values), ...);
  (void)add;  // unused when no values are given
  return m;
}

[[noreturn]] void throw_assertion(std::string message);

}  // namespace detail

template <typename... Ts>
void precondition(bool cond, const Ts&... values) {
  if (!cond) [[unlikely]]
    detail::throw_assertion(detail::assert_message("precondition failed", values...));
}

template <typename... Ts>
void assert_(bool cond, const Ts&... values) {
  if (!cond) [[unlikely]]
    detail::throw_assertion(detail::assert_message("assertion failed", values...));
}

template <typename... Ts>
void postcondition(bool cond, const Ts&... values) {
  if (!cond) [[unlikely]]
    detail::throw_assertion(detail::assert_message("postcondition failed", values...));
}

}  // namespace orvanta::util
