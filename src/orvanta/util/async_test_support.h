// Helpers for tests of asynchronous code: a loop with a manual clock, a
// spawn that records the outcome, timed operations and a capture of
// reported failures. For tests only.
//
//   Loop l;
//   auto r = l.spawn(fetch(l.clock));   // runs until the loop is idle
//   l.advance(30);                      // time passes, the loop runs again
//   ASSERT_TRUE(r->ok());
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "orvanta/util/deferredutil.h"
#include "platform/clock/clock.h"

namespace orvanta::util::testing {

// The outcome of a spawned coroutine.
template <typename T>
struct Outcome {
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;

  bool ok() const { return done && !error; }
  // The value as text (for int and text values), the failure's text, or
  // "<pending>".
  std::string text() const {
    if (!done) return "<pending>";
    if (error) return describe_failure(error);
    if constexpr (std::is_arithmetic_v<T>) {
      return std::to_string(*value);
    } else if constexpr (std::is_convertible_v<T, std::string>) {
      return *value;
    } else {
      return "<value>";
    }
  }
};

struct Loop {
  boost::asio::io_context io;
  platform::clock::ManualClock clock{io.get_executor(), 0.0};

  void run() { platform::clock::run_until_idle(io); }
  void advance(double seconds) {
    clock.advance(seconds);
    run();
  }

  // Spawns `op` (cancellable through `signal`, if given) and runs the loop
  // until idle.
  template <typename T>
  std::shared_ptr<Outcome<T>> spawn(boost::asio::awaitable<T> op,
                                    boost::asio::cancellation_signal* signal = nullptr) {
    namespace asio = boost::asio;
    auto out = std::make_shared<Outcome<T>>();
    if (signal != nullptr) {
      asio::co_spawn(io, record(out, std::move(op)),
                     asio::bind_cancellation_slot(signal->slot(), log_unhandled));
    } else {
      asio::co_spawn(io, record(out, std::move(op)), log_unhandled);
    }
    run();
    return out;
  }

 private:
  template <typename T>
  static boost::asio::awaitable<void> record(std::shared_ptr<Outcome<T>> out,
                                             boost::asio::awaitable<T> op) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        out->value = true;
      } else {
        out->value.emplace(co_await std::move(op));
      }
    } catch (...) {
      out->error = std::current_exception();
    }
    out->done = true;
  }
};

// Delivers `value` after `seconds` on `clock`.
template <typename T>
boost::asio::awaitable<T> after(platform::clock::Clock& clock, double seconds, T value) {
  co_await clock.sleep(seconds);
  co_return value;
}

// Fails with ValueError(message) after `seconds` on `clock`.
template <typename T>
boost::asio::awaitable<T> fail_after(platform::clock::Clock& clock, double seconds,
                                     std::string message) {
  co_await clock.sleep(seconds);
  throw ValueError(message);
}

// Collects reported failures as "context: Type: message" while it lives.
struct CaptureFailures {
  std::vector<std::string> lines;
  CaptureFailures() {
    set_failure_sink([this](std::string_view context, std::exception_ptr e) {
      lines.push_back(std::string(context) + ": " + describe_failure(e));
    });
  }
  ~CaptureFailures() { set_failure_sink(nullptr); }
  CaptureFailures(const CaptureFailures&) = delete;
  CaptureFailures& operator=(const CaptureFailures&) = delete;
};

}  // namespace orvanta::util::testing
