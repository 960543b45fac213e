/*
 * Checks that a terminator stops the registered objects still alive, holds none of them alive
 * itself, and does not pile up entries for dead ones. The objects only count their stop() calls.
 */
#include "orvanta/terminator.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "orvanta/util/async_test_support.h"

namespace orvanta {
namespace {

struct Stoppable {
  int stops = 0;
  void stop() { ++stops; }
};

TEST(Terminator, StopsWhatIsStillAliveWithoutKeepingAnythingAlive) {
  util::testing::Loop loop;
  auto terminator = std::make_shared<Terminator>();
  terminator->start_service();
  auto kept = std::make_shared<Stoppable>();
  auto gone = std::make_shared<Stoppable>();
  std::weak_ptr<Stoppable> watch = gone;
  terminator->register_object(kept);
  terminator->register_object(gone);
  gone.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(terminator->live_count(), 1u);
  ASSERT_TRUE(loop.spawn(terminator->stop_service())->ok());
  EXPECT_EQ(kept->stops, 1);
  EXPECT_FALSE(terminator->running());
}

TEST(Terminator, ForgetsTheDeadAsObjectsComeAndGo) {
  auto terminator = std::make_shared<Terminator>();
  auto kept = std::make_shared<Stoppable>();
  terminator->register_object(kept);
  // Each temporary dies at the end of its statement. The first sweep comes at 16 entries and
  // leaves one, later ones at 2 * 1 + 16 = 18, so the list stays far below 64.
  for (int i = 0; i < 10000; ++i) terminator->register_object(std::make_shared<Stoppable>());
  EXPECT_EQ(terminator->live_count(), 1u);
  EXPECT_LT(terminator->kept_count(), 64u);
}

}  // namespace
}  // namespace orvanta
