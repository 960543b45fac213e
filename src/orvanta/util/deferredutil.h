// Asynchronous results and the combinators the node builds on them.
//
// An asynchronous result is a boost::asio::awaitable<T>: a coroutine on the
// loop's one thread that delivers one value or throws one exception at
// co_await. Several parties waiting on one result that someone else fires
// use OneShotObserverList<T> (OneShot<T>). Everything here runs on the loop
// thread.
//
// Hazards of writing asynchronous code this way -- read before adding any:
//
// 1. Awaitables are lazy. Calling a coroutine function runs nothing until the
//    result is awaited, so "start N queries, then wait" written as a loop of
//    co_awaits runs them one after another. Start concurrent work with
//    gather_results() or race() (or co_spawn with log_unhandled), which
//    start every input at once.
// 2. Never use asio::detached for background work: it drops exceptions
//    without a word. Spawn it with log_unhandled, which reports what escapes.
// 3. Never resume a waiter inline, inside the call that completes it. Post
//    the resumption (OneShot does), as Asio requires of every completion and
//    to keep the completing code free of re-entrancy.
// 4. co_spawn completes with void(exception_ptr, T), so T must be
//    default-constructible there; wrap other types in std::optional.
// 5. Work for the CPU pool (cputhreadpool.h) owns its data: move or copy the
//    bytes, keys and parameters into the callable, never capture `this` or
//    loop objects. Never "hop" a coroutine onto the pool executor with
//    co_await post(pool): the code after the hop would run on a pool thread.
// 6. A long-running spawned coroutine holds shared_from_this() of its owner;
//    its owner's stop cancels it through a cancellation signal.
// 7. Thread-local "current" context (such as a current log action) is wrong
//    across co_await, where other coroutines interleave; pass it explicitly.
// 8. Nothing that must be indivisible (a test-and-set, a transaction) may
//    contain a co_await.
// 9. Our compiler (GCC 12) destroys aggregate temporaries -- lambdas with
//    captures, brace-initialised structs without constructors -- twice when
//    they appear in the same full-expression as a co_await. Name them first:
//      auto job = [data = std::move(data)] { return encode(data); };
//      auto shares = co_await defer_to_thread(std::move(job));
//    not co_await defer_to_thread([data] { ... }). Temporaries of classes
//    with constructors (awaitables, shared_ptr, std::string) are safe.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/base.h"
#include "platform/clock/clock.h"
#include "platform/clock/one_shot.h"

namespace orvanta::util {

// ---------------------------------------------------------------------------
// Failures nobody awaits

// Where failures that nobody awaits are reported: a background coroutine
// that threw, an observer that threw. `context` says what was going on
// ("While notifying <observer 2>"). The default writes one line to stderr;
// the event log installs its own sink at start-up.
using FailureSink = std::function<void(std::string_view context, std::exception_ptr failure)>;
// Installs `sink` (an empty one restores the default). Thread-safe.
void set_failure_sink(FailureSink sink);
// Hands a failure to the sink. Thread-safe.
void report_failure(std::string_view context, std::exception_ptr failure);
// The one-line text of a failure: "<qualified type name>: <message>".
using platform::describe_failure;

// The completion handler of background work:
//
//   co_spawn(ex, crawl(), log_unhandled);
//   co_spawn(ex, poll_server(), LogUnhandled("polling server v0-abc"));
//
// Reports an exception that escapes the coroutine, except the
// operation_aborted error of a deliberate cancellation.
class LogUnhandled {
 public:
  LogUnhandled() = default;
  explicit LogUnhandled(std::string context) : context_(std::move(context)) {}
  void operator()(std::exception_ptr e) const;
  template <typename T>
  void operator()(std::exception_ptr e, T&&) const {
    (*this)(e);
  }

 private:
  std::string context_;
};
inline const LogUnhandled log_unhandled{};

// ---------------------------------------------------------------------------
// Later turns

// Runs fn on a later turn of the loop behind `ex`, after everything already
// posted (calls stay in order). An exception from fn is reported, not thrown.
void eventually(const boost::asio::any_io_executor& ex, std::function<void()> fn);
// Completes on a later turn of the current loop.
boost::asio::awaitable<void> later_turn();

// ---------------------------------------------------------------------------
// Errors

// The time-out of timeout_call.
PLATFORM_ERROR(TimeoutError, Error, "orvanta.util.deferredutil.TimeoutError");

// Every alternative of a race failed; failures() are in input order.
class MultiFailure : public Error {
 public:
  explicit MultiFailure(std::vector<std::exception_ptr> failures);
  const std::vector<std::exception_ptr>& failures() const { return failures_; }
  std::string type_name() const override { return "orvanta.util.deferredutil.MultiFailure"; }

 private:
  std::vector<std::exception_ptr> failures_;
};

// ---------------------------------------------------------------------------
// OneShotObserverList: one result, many waiters (platform/clock/one_shot.h)

using platform::clock::OneShot;
using platform::clock::OneShotObserverList;

// ---------------------------------------------------------------------------
// Combinators

namespace detail {
std::exception_ptr timeout_error(double seconds);
template <typename T>
using gathered_t = std::conditional_t<std::is_void_v<T>, void, std::vector<T>>;
template <typename T>
using value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs op and fires `done` with its outcome, unless something fired first.
template <typename T>
boost::asio::awaitable<void> fire_with(std::shared_ptr<OneShot<T>> done,
                                       boost::asio::awaitable<T> op) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      done->fire_if_not_fired();
    } else {
      auto v = co_await std::move(op);
      done->fire_if_not_fired(std::move(v));
    }
  } catch (...) {
    done->fire_error_if_not_fired(std::current_exception());
  }
}

template <typename T>
struct Gathering {
  std::vector<std::optional<value_t<T>>> values;
  std::size_t remaining = 0;
  // Fired once every value is in, or with the first failure. Its one waiter
  // (gather_results) then moves the values out: a OneShot's waiters get
  // copies of its value, and these are often share bytes.
  OneShot<void> done;
};

// Runs input i of a gathering; the last success fires `done`.
template <typename T>
boost::asio::awaitable<void> gather_one(std::shared_ptr<Gathering<T>> st, std::size_t i,
                                        boost::asio::awaitable<T> op) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      st->values[i].emplace();
    } else {
      st->values[i].emplace(co_await std::move(op));
    }
  } catch (...) {
    st->done.fire_error_if_not_fired(std::current_exception());
    co_return;
  }
  if (--st->remaining != 0 || st->done.fired()) co_return;
  st->done.fire();
}

}  // namespace detail

// Delivers what `op` delivers if it finishes within `seconds` on `clock`,
// else throws TimeoutError when the time is up. The operation is not
// cancelled: it runs on, and its late outcome (value or failure) is dropped
// unreported. When the operation finishes first, the timer is cancelled.
template <typename T>
boost::asio::awaitable<T> timeout_call(platform::clock::Clock& clock, boost::asio::awaitable<T> op,
                                       double seconds) {
  namespace asio = boost::asio;
  auto done = std::make_shared<OneShot<T>>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, detail::fire_with(done, std::move(op)), log_unhandled);
  auto timer = clock.call_later(
      seconds, [done, seconds] { done->fire_error_if_not_fired(detail::timeout_error(seconds)); });
  struct CancelOnExit {
    platform::clock::DelayedCall& c;
    ~CancelOnExit() { c.cancel(); }
  } cancel_timer{timer};
  co_return co_await done->when_fired();
}

// Starts every operation at once and delivers their values in input order
// once all have succeeded. The first failure in time is delivered as it is,
// at once; later failures are dropped. Nothing is cancelled. An empty list
// delivers at once. For awaitable<void> inputs the result is void.
template <typename T>
boost::asio::awaitable<detail::gathered_t<T>> gather_results(
    std::vector<boost::asio::awaitable<T>> ops) {
  namespace asio = boost::asio;
  if (ops.empty()) co_return detail::gathered_t<T>();
  auto st = std::make_shared<detail::Gathering<T>>();
  st->values.resize(ops.size());
  st->remaining = ops.size();
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    asio::co_spawn(ex, detail::gather_one<T>(st, i, std::move(ops[i])), log_unhandled);
  }
  co_await st->done.when_fired();
  if constexpr (!std::is_void_v<T>) {
    std::vector<T> out;
    out.reserve(st->values.size());
    for (auto& v : st->values) out.push_back(std::move(*v));
    co_return out;
  }
}

namespace detail {
template <typename T>
struct Racing {
  explicit Racing(std::size_t n) : failures(n), finished(n, false), cancel(n) {}
  std::vector<std::exception_ptr> failures;
  std::vector<bool> finished;
  std::size_t failed = 0;
  // One per alternative; a list, since signals cannot move.
  std::list<boost::asio::cancellation_signal> cancel_list;
  std::vector<boost::asio::cancellation_signal*> cancel;
  OneShot<std::pair<std::size_t, T>> done;

  // Terminal cancellation for every alternative still running but `except`.
  void cancel_running(std::size_t except = SIZE_MAX) {
    for (std::size_t i = 0; i < cancel.size(); ++i)
      if (i != except && !finished[i]) cancel[i]->emit(boost::asio::cancellation_type::terminal);
  }
};

// Runs alternative i of a race: the first success fires the race; a later
// outcome is dropped.
template <typename T>
boost::asio::awaitable<void> race_one(std::shared_ptr<Racing<T>> st, std::size_t i,
                                      boost::asio::awaitable<T> op) {
  std::optional<T> value;
  try {
    value.emplace(co_await std::move(op));
  } catch (...) {
    st->finished[i] = true;
    st->failures[i] = std::current_exception();
    if (++st->failed == st->failures.size() && !st->done.fired())
      st->done.fire_error(std::make_exception_ptr(MultiFailure(st->failures)));
    co_return;
  }
  st->finished[i] = true;
  if (st->done.fired()) co_return;
  st->done.fire(std::pair<std::size_t, T>(i, std::move(*value)));
  st->cancel_running(i);
}
}  // namespace detail

// Starts every alternative at once and delivers (index, value) of the first
// to succeed, at once: the others get terminal cancellation and finish in
// the background, their outcomes dropped. When all fail, throws
// MultiFailure with their failures in input order (an empty list fails so
// at once). Cancelling the awaiting coroutine cancels every alternative; the
// race then ends as they do.
template <typename T>
boost::asio::awaitable<std::pair<std::size_t, T>> race(std::vector<boost::asio::awaitable<T>> ops) {
  namespace asio = boost::asio;
  if (ops.empty()) throw MultiFailure({});
  auto st = std::make_shared<detail::Racing<T>>(ops.size());
  for (auto& c : st->cancel) c = &st->cancel_list.emplace_back();
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // The alternative's own completion has nothing to report: its outcome
    // went to the race.
    asio::co_spawn(ex, detail::race_one<T>(st, i, std::move(ops[i])),
                   asio::bind_cancellation_slot(st->cancel[i]->slot(), [](std::exception_ptr) {}));
  }
  try {
    co_return co_await st->done.when_fired();
  } catch (const boost::system::system_error&) {
    if (st->done.fired()) throw;
  }
  // This coroutine was cancelled: so is every alternative, and the race
  // delivers what they then deliver.
  st->cancel_running();
  co_await asio::this_coro::reset_cancellation_state();
  co_return co_await st->done.when_fired();
}

// Runs coroutines that one call cancels together: the steps an owner takes
// with a daemon (each bounded only by its own time-out), which the owner's
// stop must not wait out. cancel() gives every step in flight terminal
// cancellation, so each ends at its next suspension with `stopped`
// (RuntimeError); a step started after cancel() fails so at once.
class CancelGroup {
 public:
  explicit CancelGroup(std::string stopped) : state_(std::make_shared<State>()) {
    state_->stopped = std::move(stopped);
  }

  template <typename T>
  boost::asio::awaitable<T> run(boost::asio::awaitable<T> op) {
    namespace asio = boost::asio;
    std::shared_ptr<State> st = state_;
    if (st->cancelled) throw RuntimeError(st->stopped);
    auto it = st->live.emplace(st->live.end());
    struct Forget {
      std::shared_ptr<State> st;
      std::list<asio::cancellation_signal>::iterator it;
      ~Forget() { st->live.erase(it); }
    } forget{st, it};
    auto ex = co_await asio::this_coro::executor;
    try {
      auto token = asio::bind_cancellation_slot(it->slot(), asio::use_awaitable);
      if constexpr (std::is_void_v<T>) {
        co_await asio::co_spawn(ex, std::move(op), token);
      } else {
        // co_spawn needs a default-constructible result.
        co_return std::move(*co_await asio::co_spawn(ex, as_optional(std::move(op)), token));
      }
    } catch (...) {
      if (st->cancelled) throw RuntimeError(st->stopped);
      throw;
    }
  }

  void cancel() {
    state_->cancelled = true;
    for (auto& signal : state_->live) signal.emit(boost::asio::cancellation_type::terminal);
  }
  bool cancelled() const { return state_->cancelled; }

 private:
  template <typename T>
  static boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
    co_return co_await std::move(op);
  }

  struct State {
    std::string stopped;
    bool cancelled = false;
    // A list: signals cannot move, and each step erases its own.
    std::list<boost::asio::cancellation_signal> live;
  };
  std::shared_ptr<State> state_;
};

// Runs `action` (returning an awaitable), awaits it, then evaluates
// `condition`; repeats until the condition holds. The action runs at least
// once; its failure ends the loop with that failure.
template <typename Action, typename Condition>
boost::asio::awaitable<void> until(Action action, Condition condition) {
  do {
    co_await action();
  } while (!condition());
}

// Completes once `check` returns true, calling it at once and then every
// `interval` seconds on `clock`. An exception from check ends the poll with
// it.
boost::asio::awaitable<void> poll(platform::clock::Clock& clock, std::function<bool()> check,
                                  double interval = 0.01);

}  // namespace orvanta::util
