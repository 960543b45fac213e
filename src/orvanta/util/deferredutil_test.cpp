/*
 * Runs the coroutine combinators, background-failure reporting and later-turn calls against a
 * clock that the tests move by hand. A test spawns a coroutine through Loop, steps time with
 * advance(), then inspects the returned object's done, ok(), value or text(). Where failures must
 * be reported or dropped, a CaptureFailures is set up before the Loop and its lines are compared
 * at the end. Checks for an empty pending_calls() show that no timer or sleep was left behind.
 */
#include "orvanta/util/deferredutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <string>
#include <vector>

#include "orvanta/util/async_test_support.h"

namespace orvanta::util {
namespace {

namespace asio = boost::asio;
using testing::after;
using testing::CaptureFailures;
using testing::fail_after;
using testing::Loop;

// Each case sets an operation of 1 or 5 seconds against a limit of 3, so the outcome is decided at
// min(op_time, 3): at 1 for the first two cases, at 3 for the others.
TEST(TimeoutCall, OutcomeWithinTheTimeOrTimeoutError) {
  struct Case {
    double op_time;
    bool op_fails;
    std::string expect;  // the value, or the failure's text
  };
  const Case cases[] = {
      {1, false, "7"},
      {1, true, "ValueError: op failed"},
      {5, false, "orvanta.util.deferredutil.TimeoutError: Timed out after 3 seconds"},
      {5, true, "orvanta.util.deferredutil.TimeoutError: Timed out after 3 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    CaptureFailures reports;
    Loop l;
    bool op_finished = false;
    // The coroutine reads its captures through the lambda object, not from its own frame, so the
    // lambda is named and outlives the last advance().
    auto op = [&]() -> asio::awaitable<int> {
      co_await l.clock.sleep(c.op_time);
      op_finished = true;
      if (c.op_fails) throw ValueError("op failed");
      co_return 7;
    };
    auto r = l.spawn(timeout_call(l.clock, op(), 3));
    const double decided = std::min(c.op_time, 3.0);
    // Stops just short of the decision, at 0.9 or 2.9; the next step of 0.1 reaches it.
    l.advance(decided - 0.1);
    EXPECT_FALSE(r->done);
    l.advance(0.1);
    ASSERT_TRUE(r->done);
    EXPECT_EQ(r->text(), c.expect);
    // A timed-out operation is not cancelled; its late outcome is dropped
    // without a report.
    l.advance(10);
    // The flag is set before the throw, so it holds for failing operations too, and shows that the
    // 5 second ones ran on past the time-out.
    EXPECT_TRUE(op_finished);
    EXPECT_TRUE(l.clock.pending_calls().empty());
    EXPECT_TRUE(reports.lines.empty());
  }
}

TEST(TimeoutCall, OperationWinningCancelsTheTimer) {
  Loop l;
  // The limit lies far beyond the one second advanced, so a timer that was not cancelled would
  // still be pending at the last check.
  auto r = l.spawn(timeout_call(l.clock, after(l.clock, 1, 5), 3600));
  l.advance(1);
  EXPECT_EQ(r->text(), "5");
  EXPECT_TRUE(l.clock.pending_calls().empty());
}

TEST(GatherResults, ValuesInInputOrderAllStartedAtOnce) {
  Loop l;
  std::vector<asio::awaitable<int>> ops;
  ops.push_back(after(l.clock, 3, 10));
  // The inputs finish in the order 20, 30, 10; the expected 10, 20, 30 therefore depends on each
  // value being stored under its input index.
  ops.push_back(after(l.clock, 1, 20));
  ops.push_back(after(l.clock, 2, 30));
  auto r = l.spawn(gather_results(std::move(ops)));
  // Two of the three values are in by now and remaining is 1. Run one after another, the inputs
  // would need six seconds.
  l.advance(2.5);
  EXPECT_FALSE(r->done);
  l.advance(0.5);  // three seconds in all: they ran side by side
  ASSERT_TRUE(r->ok());
  EXPECT_EQ(*r->value, (std::vector<int>{10, 20, 30}));
}

TEST(GatherResults, EmptyDeliversAtOnce) {
  Loop l;
  // An empty list returns before any state is created or coroutine spawned, so no advance() is
  // needed.
  auto r = l.spawn(gather_results(std::vector<asio::awaitable<int>>{}));
  ASSERT_TRUE(r->ok());
  EXPECT_TRUE(r->value->empty());
}

TEST(GatherResults, FirstFailureInTimeWinsLaterOnesDropped) {
  struct Case {
    double second_fails_at, third_fails_at;
    std::string expect;
  };
  const Case cases[] = {
      {1, 2, "ValueError: second"}, {2, 1, "ValueError: third"},  // by time, not by position
  };
  for (const auto& c : cases) {
    CaptureFailures reports;
    Loop l;
    std::vector<asio::awaitable<int>> ops;
    // Succeeds after the failure was delivered. Failed inputs do not decrement remaining, so this
    // success only takes it from 3 to 2 and cannot fire the result again.
    ops.push_back(after(l.clock, 5, 1));
    ops.push_back(fail_after<int>(l.clock, c.second_fails_at, "second"));
    ops.push_back(fail_after<int>(l.clock, c.third_fails_at, "third"));
    auto r = l.spawn(gather_results(std::move(ops)));
    l.advance(1);
    ASSERT_TRUE(r->done);  // at once, without waiting for the others
    EXPECT_EQ(r->text(), c.expect);
    // Lets the other failure and the late success happen; neither may reach the failure sink.
    l.advance(10);
    EXPECT_TRUE(reports.lines.empty());
  }
}

TEST(GatherResults, VoidInputs) {
  Loop l;
  int finished = 0;
  // Void inputs leave no values to compare, so completions are counted instead.
  auto op = [&](double t) -> asio::awaitable<void> {
    co_await l.clock.sleep(t);
    ++finished;
  };
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(op(2));
  ops.push_back(op(1));
  auto r = l.spawn(gather_results(std::move(ops)));
  l.advance(1);
  EXPECT_FALSE(r->done);
  l.advance(1);
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(finished, 2);
}

TEST(Race, FirstSuccessWinsAndTheOthersAreCancelled) {
  Loop l;
  bool loser_cancelled = false;
  auto loser = [&]() -> asio::awaitable<int> {
    // Cancellation surfaces as a system_error from the sleep. Rethrowing it lets the race record
    // this alternative as failed, making 2 of 3, which is still short of a MultiFailure.
    try {
      co_await l.clock.sleep(100);
    } catch (const boost::system::system_error&) {
      loser_cancelled = true;
      throw;
    }
    co_return 0;
  };
  std::vector<asio::awaitable<int>> ops;
  ops.push_back(fail_after<int>(l.clock, 1, "first"));
  ops.push_back(after(l.clock, 2, 42));
  ops.push_back(loser());
  auto r = l.spawn(race(std::move(ops)));
  // One failure out of three does not settle the race.
  l.advance(1);
  EXPECT_FALSE(r->done);
  l.advance(1);
  ASSERT_TRUE(r->ok());
  EXPECT_EQ(r->value->first, 1u);
  EXPECT_EQ(r->value->second, 42);
  EXPECT_TRUE(loser_cancelled);
  EXPECT_TRUE(l.clock.pending_calls().empty());
}

TEST(Race, TheWinnerIsDeliveredWhileALoserThatCannotBeInterruptedRunsOn) {
  CaptureFailures reports;
  Loop l;
  bool loser_done = false;
  auto stubborn = [&]() -> asio::awaitable<int> {
    // Like a CPU-pool job: cancellation does not reach it.
    co_await asio::this_coro::reset_cancellation_state(
        [](asio::cancellation_type) { return asio::cancellation_type::none; });
    co_await l.clock.sleep(100);
    loser_done = true;
    throw ValueError("late failure");
  };
  std::vector<asio::awaitable<int>> ops;
  ops.push_back(stubborn());
  ops.push_back(after(l.clock, 1, 7));
  auto r = l.spawn(race(std::move(ops)));
  l.advance(1);
  ASSERT_TRUE(r->ok());
  EXPECT_EQ(r->value->first, 1u);
  EXPECT_FALSE(loser_done);
  // Carries the clock past the end of the loser's sleep. Its exception is kept in the race's
  // state, where only 1 of 2 has failed, and is not reported.
  l.advance(100);
  EXPECT_TRUE(loser_done);
  EXPECT_TRUE(reports.lines.empty());
}

TEST(Race, AllFailingGivesMultiFailureInInputOrder) {
  Loop l;
  std::vector<asio::awaitable<int>> ops;
  ops.push_back(fail_after<int>(l.clock, 3, "a"));
  ops.push_back(fail_after<int>(l.clock, 1, "b"));
  ops.push_back(fail_after<int>(l.clock, 2, "c"));
  auto r = l.spawn(race(std::move(ops)));
  // The failures arrive as b, c, a; the race ends only with the third, at 3 seconds.
  l.advance(3);
  ASSERT_TRUE(r->done && r->error);
  try {
    // Rethrowing gives access to the concrete type; an exception of another type would escape this
    // block.
    std::rethrow_exception(r->error);
  } catch (const MultiFailure& e) {
    ASSERT_EQ(e.failures().size(), 3u);
    EXPECT_EQ(describe_failure(e.failures()[0]), "ValueError: a");
    EXPECT_EQ(describe_failure(e.failures()[1]), "ValueError: b");
    EXPECT_EQ(describe_failure(e.failures()[2]), "ValueError: c");
    EXPECT_EQ(e.type_name(), "orvanta.util.deferredutil.MultiFailure");
  }
  auto empty = l.spawn(race(std::vector<asio::awaitable<int>>{}));
  EXPECT_EQ(empty->text(), "orvanta.util.deferredutil.MultiFailure: []");
}

TEST(Race, CancellingTheRaceCancelsEveryInput) {
  Loop l;
  std::vector<asio::awaitable<int>> ops;
  ops.push_back(after(l.clock, 10, 1));
  ops.push_back(after(l.clock, 20, 2));
  asio::cancellation_signal signal;
  auto r = l.spawn(race(std::move(ops)), &signal);
  // Both alternatives must have reached their sleeps before the signal, or there would be nothing
  // to interrupt.
  EXPECT_EQ(l.clock.pending_calls().size(), 2u);
  // The signal ends the race's own wait; the race then cancels each alternative, resets its
  // cancellation state and waits again for their outcomes.
  signal.emit(asio::cancellation_type::terminal);
  l.run();
  ASSERT_TRUE(r->done);
  EXPECT_TRUE(l.clock.pending_calls().empty());
  // Both interrupted sleeps count as failures, 2 of 2, so the result is a MultiFailure and not a
  // bare cancellation error.
  EXPECT_TRUE(r->text().starts_with("orvanta.util.deferredutil.MultiFailure: ")) << r->text();
}

TEST(CancelGroup, CancelEndsEveryStepAtOnceAndRefusesLaterOnes) {
  Loop l;
  CancelGroup steps("the provider has stopped");
  // With no default constructor, this type works only because run() hands co_spawn a std::optional
  // of it.
  struct NoDefault {
    explicit NoDefault(int v) : v(v) {}
    int v;
  };
  auto value_step = [&]() -> asio::awaitable<NoDefault> {
    co_await l.clock.sleep(120);
    co_return NoDefault(1);
  };
  auto void_step = [&]() -> asio::awaitable<void> { co_await l.clock.sleep(120); };
  auto quick = l.spawn(steps.run(after(l.clock, 1, 5)));
  auto a = l.spawn(steps.run(value_step()));
  auto b = l.spawn(steps.run(void_step()));
  l.advance(1);
  ASSERT_TRUE(quick->ok());
  EXPECT_EQ(*quick->value, 5);
  EXPECT_FALSE(a->done || b->done);
  // The quick step has already erased its signal, so two remain. The cancelled flag is set before
  // they are emitted, which is why run() turns the resulting errors into the group's RuntimeError.
  steps.cancel();
  l.run();
  EXPECT_EQ(a->text(), "RuntimeError: the provider has stopped");
  EXPECT_EQ(b->text(), "RuntimeError: the provider has stopped");
  EXPECT_TRUE(l.clock.pending_calls().empty());
  // A copy shares the group; a step after the cancel never starts.
  CancelGroup copy = steps;
  bool started = false;
  auto late = [&]() -> asio::awaitable<int> {
    started = true;
    co_return 1;
  };
  // run() tests the flag before spawning, and an awaitable that is never awaited runs none of its
  // body.
  auto c = l.spawn(copy.run(late()));
  EXPECT_EQ(c->text(), "RuntimeError: the provider has stopped");
  EXPECT_FALSE(started);
}

TEST(Until, RepeatsTheActionUntilTheConditionHolds) {
  Loop l;
  int runs = 0;
  auto action = [&]() -> asio::awaitable<void> {
    co_await l.clock.sleep(1);
    ++runs;
  };
  auto r = l.spawn(until(action, [&] { return runs >= 3; }));
  // Each round's sleep begins only when the previous round is over; after two steps runs is 2 and
  // the condition still false.
  l.advance(1);
  l.advance(1);
  EXPECT_FALSE(r->done);
  l.advance(1);
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(runs, 3);

  // The action runs once even when the condition already holds; a failure
  // of the action ends the loop.
  int calls = 0;
  auto once = l.spawn(until(
      [&]() -> asio::awaitable<void> {
        ++calls;
        co_return;
      },
      [] { return true; }));
  EXPECT_TRUE(once->ok());
  EXPECT_EQ(calls, 1);
  // The condition never holds, so only the action's failure can end this loop.
  auto failing =
      l.spawn(until([&] { return fail_after<void>(l.clock, 0, "step"); }, [] { return false; }));
  l.advance(0);
  EXPECT_EQ(failing->text(), "ValueError: step");
}

TEST(Poll, ChecksAtOnceThenEveryInterval) {
  Loop l;
  int checks = 0;
  // Checks fall at 0, 0.5 and 1.0 seconds, and the third returns true.
  auto r = l.spawn(poll(
      l.clock, [&] { return ++checks == 3; }, 0.5));
  EXPECT_EQ(checks, 1);
  l.advance(0.5);
  EXPECT_FALSE(r->done);
  l.advance(0.5);
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(checks, 3);
}

TEST(LogUnhandled, ReportsEscapingErrorsButNotCancellation) {
  CaptureFailures reports;
  Loop l;
  asio::co_spawn(l.io, fail_after<void>(l.clock, 0, "lost"), log_unhandled);
  // An int result selects the handler's two-argument overload, which ignores the value.
  asio::co_spawn(l.io, fail_after<int>(l.clock, 0, "named"), LogUnhandled("crawling"));
  asio::co_spawn(
      l.io,
      []() -> asio::awaitable<void> {
        throw boost::system::system_error(asio::error::operation_aborted);
        // Not reached, but this keyword is what makes the lambda a coroutine.
        co_return;
      },
      log_unhandled);
  l.run();  // the coroutines start and reach their sleeps
  l.advance(0);
  EXPECT_EQ(reports.lines, (std::vector<std::string>{
                               "Unhandled error in background work: ValueError: lost",
                               "crawling: ValueError: named",
                           }));
}

TEST(Eventually, RunsLaterInOrderAndReportsErrors) {
  CaptureFailures reports;
  Loop l;
  std::vector<int> order;
  eventually(l.io.get_executor(), [&] { order.push_back(1); });
  // The throw sits between two ordinary calls to show that it does not stop the later one.
  eventually(l.io.get_executor(), [&] { throw ValueError("eventual"); });
  eventually(l.io.get_executor(), [&] { order.push_back(2); });
  // Nothing may run inside eventually() itself, only once the loop turns.
  EXPECT_TRUE(order.empty());
  l.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(
      reports.lines,
      (std::vector<std::string>{"Unhandled error in an eventual call: ValueError: eventual"}));
}

}  // namespace
}  // namespace orvanta::util
