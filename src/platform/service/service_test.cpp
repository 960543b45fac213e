/*
 * Checks the order of starts and stops in a service tree, the handling of failed stops, and the
 * rules for names and parents. Recorder services write to one log in Loop, which also holds the
 * io_context and a manual clock. spawn() runs an operation until the loop is idle, so a stop that
 * sleeps stays suspended, with its flag false, until the test advances the clock and runs the loop
 * again.
 */
#include "platform/service/service.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/clock/clock.h"

namespace platform::service {
namespace {

namespace asio = boost::asio;

// Records its starts and stops; its stop takes `stop_delay` seconds on the
// clock and may fail.
class Recorder : public Service {
 public:
  Recorder(std::string n, std::vector<std::string>& log, clock::Clock& clock, double stop_delay = 0,
           bool fail_stop = false)
      : n_(std::move(n)), log_(log), clock_(clock), delay_(stop_delay), fail_(fail_stop) {}
  void start_service() override {
    Service::start_service();
    log_.push_back("start " + n_);
  }
  asio::awaitable<void> stop_service() override {
    co_await Service::stop_service();
    log_.push_back("stopping " + n_);
    // Skipped for a zero delay, so such a stop finishes without the clock being advanced.
    if (delay_ > 0) co_await clock_.sleep(delay_);
    log_.push_back("stopped " + n_);
    // Thrown after both log entries, so a failing stop still shows as complete in the log.
    if (fail_) throw ValueError("stop of " + n_ + " failed");
  }

 private:
  std::string n_;
  std::vector<std::string>& log_;
  clock::Clock& clock_;
  double delay_;
  bool fail_;
};

struct Loop {
  asio::io_context io;
  // Built from io's executor, so io has to be declared before it.
  clock::ManualClock clock{io.get_executor()};
  std::vector<std::string> log;

  // Starts `op`; the returned flag turns true when it has finished, and
  // `error` holds what it threw.
  std::shared_ptr<bool> spawn(asio::awaitable<void> op) {
    auto done = std::make_shared<bool>(false);
    // Each finished operation overwrites error, with null on success, so a test must look at it
    // before it spawns the next one. The callback also uses this, so the Loop must outlive the
    // operation.
    asio::co_spawn(io, std::move(op), [this, done](std::exception_ptr e) {
      error = e;
      *done = true;
    });
    clock::run_until_idle(io);
    return done;
  }
  std::exception_ptr error;
};

TEST(MultiService, StartsInOrderStopsInReverseAwaitingEachStop) {
  Loop l;
  auto parent = std::make_shared<MultiService>();
  auto a = std::make_shared<Recorder>("a", l.log, l.clock);
  // The 5 second stop of the middle child makes the waiting visible: c, after it in the list,
  // stops before it, and a has to wait for it.
  auto b = std::make_shared<Recorder>("b", l.log, l.clock, 5.0);
  auto c = std::make_shared<Recorder>("c", l.log, l.clock);
  a->set_service_parent(*parent);
  parent->add_service(b);
  parent->add_service(c);
  EXPECT_FALSE(a->running());

  parent->start_service();
  EXPECT_EQ(l.log, (std::vector<std::string>{"start a", "start b", "start c"}));
  EXPECT_TRUE(parent->running() && a->running() && b->running() && c->running());

  l.log.clear();
  auto done = l.spawn(parent->stop_service());
  // b's stop is still waiting on the clock: a has not begun stopping.
  EXPECT_FALSE(*done);
  EXPECT_EQ(l.log, (std::vector<std::string>{"stopping c", "stopped c", "stopping b"}));
  EXPECT_FALSE(parent->running());
  // Moves the clock to the end of b's sleep; running the loop then lets b finish and a follow.
  l.clock.advance(5);
  clock::run_until_idle(l.io);
  EXPECT_TRUE(*done);
  EXPECT_EQ(l.log, (std::vector<std::string>{"stopping c", "stopped c", "stopping b", "stopped b",
                                             "stopping a", "stopped a"}));
  EXPECT_FALSE(a->running() || b->running() || c->running());
}

TEST(MultiService, FailingStopStillStopsTheRestAndIsRethrown) {
  Loop l;
  auto parent = std::make_shared<MultiService>();
  parent->add_service(std::make_shared<Recorder>("a", l.log, l.clock));
  parent->add_service(std::make_shared<Recorder>("b", l.log, l.clock, 0, true));
  parent->add_service(std::make_shared<Recorder>("c", l.log, l.clock, 0, true));
  parent->start_service();
  auto done = l.spawn(parent->stop_service());
  ASSERT_TRUE(*done);
  // Child 0 is a, the last to be stopped, after both c and b have failed.
  EXPECT_FALSE(parent->children()[0]->running());
  ASSERT_TRUE(l.error);
  try {
    std::rethrow_exception(l.error);
  } catch (const ValueError& e) {
    // c comes before b in the reverse walk, so c's exception is kept and b's is dropped.
    EXPECT_STREQ(e.what(), "stop of c failed");  // the first to fail, in stop order
  }
}

TEST(MultiService, NamesAddingToARunningParentAndRemoving) {
  Loop l;
  auto parent = std::make_shared<MultiService>();
  auto a = std::make_shared<Recorder>("a", l.log, l.clock);
  a->set_name("alpha");
  parent->add_service(a);
  EXPECT_EQ(parent->get_service_named("alpha"), a);
  EXPECT_THROW(parent->get_service_named("beta"), KeyError);
  // A rename under a parent could slip past the duplicate check in add_service, so it is refused.
  EXPECT_THROW(a->set_name("other"), RuntimeError);
  auto dup = std::make_shared<Recorder>("dup", l.log, l.clock);
  dup->set_name("alpha");
  EXPECT_THROW(parent->add_service(dup), RuntimeError);
  // The parent check comes before the name check, so this fails because a is already attached, not
  // because "alpha" is taken.
  EXPECT_THROW(parent->add_service(a), RuntimeError);  // already has a parent

  parent->start_service();
  auto late = std::make_shared<Recorder>("late", l.log, l.clock);
  parent->add_service(late);
  // The parent is running, so add_service itself started late.
  EXPECT_TRUE(late->running());

  // Disowning stops the child and frees its name.
  auto done = l.spawn(a->disown_service_parent());
  ASSERT_TRUE(*done);
  EXPECT_FALSE(a->running());
  EXPECT_EQ(a->parent(), nullptr);
  EXPECT_THROW(parent->get_service_named("alpha"), KeyError);
  // Only late remains: dup was refused before it was linked, and a has left.
  EXPECT_EQ(parent->children().size(), 1u);

  // a is no longer a child, so the search fails before anything is stopped, and the log below
  // holds a single stop of a.
  auto removed = l.spawn(parent->remove_service(a));
  ASSERT_TRUE(*removed && l.error);
  EXPECT_THROW(std::rethrow_exception(l.error), KeyError);
  // late is still running at the end, so it has a start but no stop.
  EXPECT_EQ(l.log, (std::vector<std::string>{"start a", "start late", "stopping a", "stopped a"}));
}

}  // namespace
}  // namespace platform::service
