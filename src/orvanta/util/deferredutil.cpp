/*
 * Reports failures of background work on an asio loop and offers small coroutine helpers.
 * LogUnhandled and eventually pass what they catch to report_failure, which gives it to the
 * installed sink, or to stderr when there is none or the sink throws. The sink is shared by all
 * threads and guarded by sink_mu.
 */
#include "orvanta/util/deferredutil.h"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace orvanta::util {

namespace asio = boost::asio;

namespace {

std::mutex sink_mu;
// Built on first use; callers hold sink_mu while they use the reference.
FailureSink& sink_slot() {
  static FailureSink sink;
  return sink;
}

void write_to_stderr(std::string_view context, std::exception_ptr failure) {
  std::string line = fmt::format("{}: {}\n", context, describe_failure(failure));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Rethrowing is how the type behind an exception_ptr is found. The pointer must not be null.
bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

void set_failure_sink(FailureSink sink) {
  std::lock_guard lock(sink_mu);
  sink_slot() = std::move(sink);
}

void report_failure(std::string_view context, std::exception_ptr failure) {
  FailureSink sink;
  {
    // The sink is copied under the lock and called after its release, so a sink may itself call
    // set_failure_sink without deadlock.
    std::lock_guard lock(sink_mu);
    sink = sink_slot();
  }
  if (!sink) {
    write_to_stderr(context, failure);
    return;
  }
  try {
    sink(context, failure);
  } catch (...) {
    // A failing sink must not take the loop down with it.
    write_to_stderr(context, failure);
  }
}

void LogUnhandled::operator()(std::exception_ptr e) const {
  // Null means the work ended normally and must be tested before is_cancellation rethrows it.
  // Cancellation is an expected end and is not reported.
  if (!e || is_cancellation(e)) return;
  report_failure(context_.empty() ? "Unhandled error in background work" : context_, e);
}

void eventually(const asio::any_io_executor& ex, std::function<void()> fn) {
  // post never runs fn inside this call. The catch keeps an exception from escaping through the
  // loop's run.
  asio::post(ex, [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      report_failure("Unhandled error in an eventual call", std::current_exception());
    }
  });
}

asio::awaitable<void> later_turn() {
  // Suspends and resumes through the executor's queue, letting work queued earlier go first on a
  // single-threaded loop.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

namespace {
// Two failures described as a and b give "[a, b]"; none give "[]".
std::string join_failures(const std::vector<std::exception_ptr>& failures) {
  std::string s = "[";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) s += ", ";
    s += describe_failure(failures[i]);
  }
  return s + "]";
}
}  // namespace

// The base is initialized before the member, so the text is built before the vector is moved away.
MultiFailure::MultiFailure(std::vector<std::exception_ptr> failures)
    : Error(join_failures(failures)), failures_(std::move(failures)) {}

namespace detail {

std::exception_ptr timeout_error(double seconds) {
  return std::make_exception_ptr(TimeoutError(fmt::format("Timed out after {} seconds", seconds)));
}

}  // namespace detail

// The check comes before the first sleep, so a condition that already holds returns without
// waiting. The clock is held by reference and must outlive the coroutine.
asio::awaitable<void> poll(platform::clock::Clock& clock, std::function<bool()> check,
                           double interval) {
  while (!check()) co_await clock.sleep(interval);
}

}  // namespace orvanta::util
