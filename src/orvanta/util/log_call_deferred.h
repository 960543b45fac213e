// Runs each call of an asynchronous operation inside a structured-log
// action of its own.
//
//   auto get = log_call_deferred("orvanta:storage:http-client:get-version",
//                                [client](int timeout) { return client->get_version(timeout); });
//   Json v = co_await get(30);
//
// The action starts when the returned awaitable runs and ends when the
// operation's result arrives: succeeded, or failed with the failure, which
// then propagates. The arguments are copied into the call, so the wrapped
// operation may outlive the caller's temporaries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/structlog/action.h"

namespace orvanta::util {
namespace detail {

template <typename F, typename... Args>
auto run_logged(std::string action_type, F f, Args... args) -> decltype(f(std::move(args)...)) {
  using T = typename decltype(f(std::move(args)...))::value_type;
  auto action = platform::structlog::Action::start(action_type);
  try {
    if constexpr (std::is_void_v<T>) {
      co_await f(std::move(args)...);
      action.finish();
    } else {
      T result = co_await f(std::move(args)...);
      action.finish();
      co_return result;
    }
  } catch (...) {
    action.finish(std::current_exception());
    throw;
  }
}

}  // namespace detail

template <typename F>
auto log_call_deferred(std::string action_type, F f) {
  return [action_type = std::move(action_type), f = std::move(f)](auto... args) {
    return detail::run_logged(action_type, f, std::move(args)...);
  };
}

}  // namespace orvanta::util
