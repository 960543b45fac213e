// The text of what a call throws, for tests that compare failures by their
// text:
//
//   EXPECT_EQ(thrown_text<ValueError>([&] { parse("x"); }), "bad x");
//   EXPECT_EQ(thrown_text(outcome->error), "lost the servers");
//
// "" when nothing is thrown; an exception of another type than E goes on to
// the test, which fails with it.
#pragma once

#include <concepts>
#include <exception>
#include <string>
#include <utility>

namespace platform::testing {

template <typename E = std::exception, std::invocable F>
std::string thrown_text(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const E& e) {
    return e.what();
  }
  return {};
}

// The text of the E that `failure` holds; "" for none.
template <typename E = std::exception>
std::string thrown_text(const std::exception_ptr& failure) {
  if (!failure) return {};
  return thrown_text<E>([&] { std::rethrow_exception(failure); });
}

}  // namespace platform::testing
