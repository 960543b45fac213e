/*
 * Checks how Monitor delivers an outcome, refuses a second one and treats cancellation. Waiters
 * starts coroutines that await when_done() and records each result as text, so values and failures
 * can be compared in one list. Results appear there only after run() has turned the loop, which
 * lets the tests tell what finish does at once from what it leaves for later.
 */
#include "orvanta/monitor.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "platform/clock/clock.h"

namespace orvanta {
namespace {

namespace asio = boost::asio;

// What each when_done() waiter got: the int value, or the failure's text.
struct Waiters {
  asio::io_context io;
  std::vector<std::string> got;

  // The coroutine refers to m and to this object without owning them. The tests declare the
  // Monitor before Waiters, so it outlives the io_context and any coroutine still suspended there.
  void wait(Monitor& m) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          try {
            std::any v = co_await m.when_done();
            // Expects an int outcome; finish(42) is recorded as "42".
            got.push_back(std::to_string(std::any_cast<int>(v)));
          } catch (const Error& e) {
            got.push_back(e.type_name() + ": " + e.message());
          }
        },
        util::log_unhandled);
  }
  void run() { platform::clock::run_until_idle(io); }
};

TEST(Monitor, DeliversTheValueToEarlyAndLateWaiters) {
  Monitor m;
  Waiters w;
  m.set_status(1);
  EXPECT_EQ(std::any_cast<int>(m.get_status()), 1);
  w.wait(m);
  w.run();
  EXPECT_TRUE(w.got.empty());
  EXPECT_FALSE(m.is_finished());

  std::any returned = m.finish(42);
  EXPECT_EQ(std::any_cast<int>(returned), 42);
  EXPECT_TRUE(m.is_finished());
  EXPECT_EQ(std::any_cast<int>(m.get_status()), 42);
  EXPECT_TRUE(w.got.empty());  // delivered on a later turn, not inside finish
  // This waiter starts after the finish and the first one before it; the two "42" entries show
  // that both are served.
  w.wait(m);
  w.run();
  EXPECT_EQ(w.got, (std::vector<std::string>{"42", "42"}));
}

TEST(Monitor, DeliversAFailureToEveryWaiterAndKeepsItAsTheStatus) {
  Monitor m;
  Waiters w;
  w.wait(m);
  auto failure = std::make_exception_ptr(ValueError("boom"));
  std::any returned = m.finish(failure);
  // Equal exception_ptr values refer to the same exception object, so this shows that the failure
  // was passed through, not rebuilt.
  EXPECT_EQ(std::any_cast<std::exception_ptr>(returned), failure);
  w.wait(m);
  w.run();
  EXPECT_EQ(w.got, (std::vector<std::string>{"ValueError: boom", "ValueError: boom"}));
  EXPECT_EQ(std::any_cast<std::exception_ptr>(m.get_status()), failure);
}

TEST(Monitor, FinishingTwiceIsRefusedAndChangesNothing) {
  Monitor m;
  m.finish(1);
  EXPECT_THROW(m.finish(2), AssertionError);
  // The status and the late waiter below both still give 1, so the refused 2 left no trace.
  EXPECT_EQ(std::any_cast<int>(m.get_status()), 1);
  Waiters w;
  w.wait(m);
  w.run();
  EXPECT_EQ(w.got, (std::vector<std::string>{"1"}));
}

TEST(Monitor, CancellationIsAFlagCheckedByTheOperation) {
  Monitor m;
  EXPECT_NO_THROW(m.raise_if_cancelled());
  m.cancel();
  EXPECT_TRUE(m.is_cancelled());
  // Caught by hand rather than with EXPECT_THROW, so that the type name can be checked too.
  try {
    m.raise_if_cancelled();
    FAIL() << "expected OperationCancelledError";
  } catch (const OperationCancelledError& e) {
    EXPECT_EQ(e.type_name(), "orvanta.monitor.OperationCancelledError");
  }
  EXPECT_FALSE(m.is_finished());  // nothing else happens

  // Cancelling after the finish sets the flag but leaves the outcome 7 in place.
  Monitor done;
  done.finish(7);
  done.cancel();
  EXPECT_TRUE(done.is_cancelled());
  EXPECT_TRUE(done.is_finished());
  EXPECT_EQ(std::any_cast<int>(done.get_status()), 7);
}

}  // namespace
}  // namespace orvanta
