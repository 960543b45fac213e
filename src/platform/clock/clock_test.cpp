/*
 * Drives both clocks through ordering, cancellation, sleeping and teardown. The sleep tests
 * alternate two steps: run_until_idle() lets coroutines reach or leave a sleep, and advance()
 * moves the time and completes what is due. Teardown is covered from both sides, with the clock
 * going away before the loop and the loop before the clock.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::clock {
namespace {

namespace asio = boost::asio;

TEST(ManualClock, RunsDueCallsInTimeOrderAtTheirTimes) {
  asio::io_context io;
  ManualClock clock(io.get_executor(), 1000.0);
  std::vector<std::string> log;
  auto note = [&](std::string what) {
    // The label is copied because the parameter is gone by the time the call runs. The time is
    // read inside the call, so the log shows each call's own due time and not the end of the step.
    return [&, what] { log.push_back(what + "@" + std::to_string(int(clock.now()))); };
  };
  clock.call_later(5, note("b"));
  clock.call_later(2, note("a"));
  clock.call_later(5, note("c"));  // same time as b: runs after it
  // Due at 1030, beyond the first step, which ends at 1010.
  clock.call_later(30, note("late"));
  // A call scheduled while advancing runs too if it falls due in the step.
  clock.call_later(3, [&] { clock.call_later(1, note("nested")); });
  auto cancelled = clock.call_later(4, note("cancelled"));
  cancelled.cancel();

  clock.advance(10);
  // The nested call is scheduled while now() is 1003, so it is due at 1004 and overtakes b and c,
  // which were scheduled earlier but are due at 1005.
  EXPECT_EQ(log, (std::vector<std::string>{"a@1002", "nested@1004", "b@1005", "c@1005"}));
  EXPECT_EQ(clock.now(), 1010.0);
  EXPECT_FALSE(cancelled.active());

  auto pending = clock.pending_calls();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].time(), 1030.0);
  // 1010 + 19.5 is 1029.5, just short of the due time. The next half second lands exactly on 1030,
  // so a call due at the very end of a step is part of it.
  clock.advance(19.5);
  EXPECT_EQ(log.size(), 4u);
  clock.advance(0.5);
  EXPECT_EQ(log.back(), "late@1030");
  EXPECT_TRUE(clock.pending_calls().empty());
}

TEST(ManualClock, CancelInsideACallAndNegativeDelay) {
  asio::io_context io;
  ManualClock clock(io.get_executor());
  int ran = 0;
  // Declared ahead of the first call so that its lambda can refer to the handle, which is filled
  // in only afterwards.
  DelayedCall second;
  clock.call_later(1, [&] {
    ++ran;
    second.cancel();
  });
  // Due at the same time as the first call but scheduled later, so the first one cancels it within
  // the same step. Had it run, the total would be 111.
  second = clock.call_later(1, [&] { ran += 100; });
  clock.call_later(-5, [&] { ran += 10; });  // due now
  // A step of zero still runs what is already due.
  clock.advance(0);
  EXPECT_EQ(ran, 10);
  clock.advance(1);
  EXPECT_EQ(ran, 11);
}

TEST(ManualClock, SleepResumesOnTheLoopAfterAdvance) {
  asio::io_context io;
  ManualClock clock(io.get_executor(), 50.0);
  double woke = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await clock.sleep(2);
        woke = clock.now();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // The coroutine must reach its sleep before time moves, since the delay counts from now() at
  // that moment: 50 + 2 makes it due at 52. The first step stops at 51.5, the second passes it at
  // 52.5.
  run_until_idle(io);
  clock.advance(1.5);
  run_until_idle(io);
  EXPECT_EQ(woke, -1);
  clock.advance(1);
  EXPECT_EQ(woke, -1);  // completion is posted, not run inside advance()
  run_until_idle(io);
  // The coroutine reads the clock when it resumes, after the whole step, so it sees 52.5 and not
  // its due time of 52.
  EXPECT_EQ(woke, 52.5);
}

TEST(ManualClock, CancelledSleepThrowsAndDropsItsCall) {
  asio::io_context io;
  ManualClock clock(io.get_executor());
  asio::cancellation_signal signal;
  boost::system::error_code got;
  bool finished = false;
  // The slot travels with the completion handler, and through it a signal reaches the coroutine
  // and the sleep it is waiting in.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await clock.sleep(10);
        } catch (const boost::system::system_error& e) {
          got = e.code();
        }
        finished = true;
      },
      asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
  run_until_idle(io);
  ASSERT_EQ(clock.pending_calls().size(), 1u);
  signal.emit(asio::cancellation_type::terminal);  // reaches the coroutine through the loop
  run_until_idle(io);
  EXPECT_TRUE(clock.pending_calls().empty());
  EXPECT_TRUE(finished);
  EXPECT_EQ(got, asio::error::operation_aborted);
  // A later emit, and advancing past the old time, change nothing.
  signal.emit(asio::cancellation_type::terminal);
  clock.advance(20);
  run_until_idle(io);

  // A sleep still pending when the clock goes away is freed with it.
  asio::co_spawn(io, clock.sleep(1e6), [](std::exception_ptr) {});
  run_until_idle(io);
}

TEST(ManualClock, LoopTeardownFreesSleepersOfALongerLivedClock) {
  std::optional<ManualClock> clock;
  auto io = std::make_unique<asio::io_context>();
  clock.emplace(io->get_executor());
  // Lives in the coroutine's frame, so its destructor reports when the frame is destroyed, even
  // though the coroutine never resumes.
  struct Flag {
    bool* destroyed;
    ~Flag() { *destroyed = true; }
  };
  bool destroyed = false;
  asio::co_spawn(
      *io,
      [&]() -> asio::awaitable<void> {
        Flag f{&destroyed};
        co_await clock->sleep(10);
      },
      [](std::exception_ptr) {});
  run_until_idle(*io);
  // The manual clock holds the sleeper's handler, so the loop's shutdown has to reach into the
  // clock to free it.
  io.reset();
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(clock->pending_calls().empty());
}

TEST(RealClock, CallsSleepsAndCancelReleasesTheLoop) {
  asio::io_context io;
  RealClock clock(io.get_executor());
  double wall =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(clock.now(), wall, 5.0);

  // A cancelled hour-long call must not keep run() waiting.
  int ran = 0;
  // Adds 100 so that a call that wrongly ran could not be mistaken for the short one, which adds
  // 1.
  auto hour = clock.call_later(3600, [&] { ran += 100; });
  clock.call_later(0.002, [&] { ++ran; });
  EXPECT_NEAR(hour.time(), clock.now() + 3600, 5.0);
  hour.cancel();
  bool slept = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await clock.sleep(0.001);
        slept = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  auto start = std::chrono::steady_clock::now();
  // Returns only when no work is left. A timer still held by the cancelled call would keep it here
  // for an hour, far over the limit checked next.
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(slept);

  // A sleep pending when the loop goes away is freed with it.
  asio::co_spawn(io, clock.sleep(3600), [](std::exception_ptr) {});
  // The loop stopped when run() ended; run_until_idle() restarts it so that the new coroutine can
  // reach its sleep.
  run_until_idle(io);
}

}  // namespace
}  // namespace platform::clock
