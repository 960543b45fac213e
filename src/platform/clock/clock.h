// Time for the whole program: the one way to read the time, schedule a call
// and sleep. No other module creates an Asio timer, so every timer of the
// system runs on a ManualClock in tests.
//
// Times are double seconds since the epoch (the wall clock, like POSIX
// times); delays are double seconds, a negative delay counts as zero.
//
//   platform::clock::RealClock clock(io.get_executor());
//   DelayedCall c = clock.call_later(1800, [w] { w->abort(); });
//   c.cancel();                          // no-op once it has run
//   co_await clock.sleep(2.5);           // throws on cancellation
//
// In tests:
//
//   ManualClock clock(io.get_executor(), 1000.0);  // now() == 1000.0
//   co_spawn(io, loop_that_sleeps(clock), ...);
//   run_until_idle(io);                  // the loop reaches its sleep
//   clock.advance(60);                   // due calls run, sleeps complete
//   run_until_idle(io);                  // the loop resumes
//
// Everything here runs on the loop thread; a clock is not thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace platform::clock {

namespace detail {
// One scheduled call, shared by the clock that runs it and the handles.
struct PendingCall {
  virtual ~PendingCall() = default;
  double when = 0;
  uint64_t seq = 0;  // scheduling order, breaks ties between equal times
  bool active = true;
  std::function<void()> fn;
  // Runs fn once unless cancelled; the call is inactive while it runs.
  void run();
  // Releases what the clock holds for the call (the real clock's timer).
  virtual void on_cancel() {}
};
}  // namespace detail

// A handle to a call scheduled with call_later. Copies refer to the same
// call; a default-constructed handle refers to none.
class DelayedCall {
 public:
  DelayedCall() = default;
  explicit DelayedCall(std::shared_ptr<detail::PendingCall> p) : p_(std::move(p)) {}

  // Cancels the call if it has neither run nor been cancelled; otherwise does
  // nothing. Frees the callable (and what it captured) at once.
  void cancel();
  // True while the call is still due to run.
  bool active() const { return p_ && p_->active; }
  // The time the call is (or was) due, on the clock's scale.
  double time() const { return p_ ? p_->when : 0.0; }

 private:
  std::shared_ptr<detail::PendingCall> p_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // The current time in seconds since the epoch.
  virtual double now() const = 0;
  // Runs fn on the loop `delay` seconds from now. An exception from fn
  // propagates out of whatever runs the loop (or advance()), so callers that
  // may fail wrap their own work.
  virtual DelayedCall call_later(double delay, std::function<void()> fn) = 0;
  // The loop's executor, on which calls run and sleeps resume.
  virtual boost::asio::any_io_executor get_executor() const = 0;

  // Completes `delay` seconds from now. The resumption is always posted,
  // never inline. Supports per-operation cancellation (of any type): a
  // cancelled sleep cancels its call and throws boost::system::system_error
  // with asio::error::operation_aborted.
  boost::asio::awaitable<void> sleep(double delay);
};

// The clock of the running program: now() from the system clock, delays
// measured on a monotonic Asio timer. A pending call keeps the loop's run()
// from returning; cancel() releases it.
class RealClock final : public Clock {
 public:
  explicit RealClock(boost::asio::any_io_executor ex);
  double now() const override;
  DelayedCall call_later(double delay, std::function<void()> fn) override;
  boost::asio::any_io_executor get_executor() const override { return ex_; }

 private:
  boost::asio::any_io_executor ex_;
};

// A clock for tests: time stands still until advance() moves it. Pending
// calls do not count as work of the loop, so run_until_idle() returns while
// they wait.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(boost::asio::any_io_executor ex, double start = 0.0);
  // Drops the pending calls unrun.
  ~ManualClock() override;
  double now() const override { return now_; }
  DelayedCall call_later(double delay, std::function<void()> fn) override;
  boost::asio::any_io_executor get_executor() const override { return ex_; }

  // Moves time forward by `seconds`, running every call that falls due in
  // order of due time (equal times in scheduling order), with now() set to
  // each call's time while it runs; calls scheduled meanwhile that fall due
  // within the step run too. Ends with now() == start + seconds. Sleeps that
  // complete here resume only when the loop next runs.
  void advance(double seconds);
  // The calls still due, in the order they would run.
  std::vector<DelayedCall> pending_calls() const;

 private:
  boost::asio::any_io_executor ex_;
  double now_;
  uint64_t next_seq_ = 0;
  std::vector<std::shared_ptr<detail::PendingCall>> calls_;  // unordered; may hold inactive
};

// Runs the handlers of `io` until none is ready (restarting it first if it
// had run out of work). Returns the number run. For tests and benchmarks.
std::size_t run_until_idle(boost::asio::io_context& io);

}  // namespace platform::clock
