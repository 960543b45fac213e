/*
 * Checks that a OneShot serves waiters on both sides of the fire, refuses a second fire, and
 * aborts when fired from another thread.
 */
#include "platform/clock/one_shot.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace platform::clock {
namespace {

namespace asio = boost::asio;

TEST(OneShot, WaitersBeforeAndAfterTheFireGetTheResultOnALaterTurn) {
  asio::io_context io;
  OneShot<int> shot;
  std::vector<int> got;
  auto wait = [&]() -> asio::awaitable<void> { got.push_back(co_await shot.when_fired()); };
  asio::co_spawn(io, wait(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  // Brings the first coroutine to its wait, so that fire() finds it in the list; the second starts
  // later and takes the stored result.
  io.poll();
  shot.fire(4);
  EXPECT_TRUE(got.empty());  // never resumed inside fire()
  asio::co_spawn(io, wait(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  io.restart();
  io.run();
  EXPECT_EQ(got, (std::vector<int>{4, 4}));
  EXPECT_THROW(shot.fire(5), AssertionError);
}

TEST(OneShotDeathTest, FiringOffTheLoopThreadAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out of release builds";
#else
  // This style runs the test binary afresh for the child process, which suits a statement that
  // starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OneShot<int> shot;  // made here: this thread is its loop's
  EXPECT_DEATH(std::thread([&] { shot.fire(1); }).join(), "called off its loop thread");
#endif
}

}  // namespace
}  // namespace platform::clock
