/*
 * Exercises the three ways of passing on an event: OneShot for one result with many waiters,
 * ObserverList for immediate calls, and EventStreamObserver for queued delivery to one subscriber.
 * Coroutines and callbacks append to a log of strings, so a single comparison checks values,
 * failures and order together. Where delivery belongs to a later turn, the tests look at the log
 * before running the loop and again after it. CaptureFailures collects the exceptions that are
 * reported instead of thrown.
 */
#include "orvanta/util/observer.h"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/util/async_test_support.h"

namespace orvanta::util {
namespace {

namespace asio = boost::asio;
using testing::CaptureFailures;
using testing::Loop;

// Awaits `list` and appends "<name>=<value or failure>" to `log`.
asio::awaitable<void> wait_and_log(OneShot<int>& list, std::string name,
                                   std::vector<std::string>& log) {
  try {
    int v = co_await list.when_fired();
    log.push_back(name + "=" + std::to_string(v));
  } catch (...) {
    // A failure becomes text in the same log as the values, so cancellation and abort show up
    // there as well instead of escaping from the coroutine.
    log.push_back(name + "=" + describe_failure(std::current_exception()));
  }
}

TEST(OneShot, WaitersGetTheResultInSubscriptionOrderOnALaterTurn) {
  Loop l;
  OneShot<int> list;
  std::vector<std::string> log;
  for (const char* name : {"a", "b", "c"}) l.spawn(wait_and_log(list, name, log));
  // Each coroutine has already run up to its wait, so the list shows three waiters before anything
  // is fired.
  EXPECT_EQ(list.to_string(), "<OneShotObserverList [<waiter>, <waiter>, <waiter>]>");

  list.fire(5);
  EXPECT_TRUE(log.empty());  // posted, never resumed inside fire()
  EXPECT_EQ(list.to_string(), "<OneShotObserverList -> 5>");
  l.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a=5", "b=5", "c=5"}));

  // A waiter that comes after the fire gets the stored result.
  l.spawn(wait_and_log(list, "late", log));
  EXPECT_EQ(log.back(), "late=5");
}

TEST(OneShot, FiringTwiceIsRefused) {
  OneShot<int> list;
  list.fire(1);
  EXPECT_THROW(list.fire(2), AssertionError);
  EXPECT_THROW(list.fire_error(std::make_exception_ptr(ValueError("x"))), AssertionError);
  // Unlike fire() and fire_error(), these two accept a list that has already fired, and the first
  // result, 1, stays.
  list.fire_if_not_fired(3);  // no effect
  list.fire_error_if_not_fired(std::make_exception_ptr(ValueError("x")));
  EXPECT_EQ(list.to_string(), "<OneShotObserverList -> 1>");
}

TEST(OneShot, FailureReachesEveryWaiterAsAnException) {
  Loop l;
  OneShot<int> list;
  std::vector<std::string> log;
  l.spawn(wait_and_log(list, "a", log));
  list.fire_error(std::make_exception_ptr(ValueError("boom")));
  // There is no run() in this test: by the time the late waiter has been spawned, the posted
  // resumption of "a" has gone ahead of it, as the expected order shows.
  l.spawn(wait_and_log(list, "late", log));
  EXPECT_EQ(log, (std::vector<std::string>{"a=ValueError: boom", "late=ValueError: boom"}));
  EXPECT_EQ(list.to_string(), "<OneShotObserverList -> <failure ValueError: boom>>");
}

TEST(OneShot, TextFormsOfOtherResults) {
  OneShot<void> done;
  EXPECT_EQ(done.to_string(), "<OneShotObserverList []>");
  done.fire();
  EXPECT_EQ(done.to_string(), "<OneShotObserverList -> None>");
  OneShot<Bytes> data;
  // The quote in the data makes the byte text switch to double quotes as its delimiters.
  data.fire("a'b"_b);
  EXPECT_EQ(data.to_string(), "<OneShotObserverList -> b\"a'b\">");
}

TEST(OneShot, CancelledWaiterLeavesTheOthersWaiting) {
  Loop l;
  OneShot<int> list;
  std::vector<std::string> log;
  asio::cancellation_signal signal;
  l.spawn(wait_and_log(list, "a", log));
  // Only "b" is tied to the signal, so emitting it must take that waiter out of the middle and
  // keep the order of the other two.
  l.spawn(wait_and_log(list, "b", log), &signal);
  l.spawn(wait_and_log(list, "c", log));
  signal.emit(asio::cancellation_type::terminal);
  l.run();
  ASSERT_EQ(log.size(), 1u);
  // Only the start is compared, since the rest of the text comes from the system error.
  EXPECT_TRUE(log[0].starts_with("b=boost::system::system_error")) << log[0];
  list.fire(9);
  l.run();
  EXPECT_EQ(log, (std::vector<std::string>{log[0], "a=9", "c=9"}));
}

TEST(OneShot, DestroyingAnUnfiredListAbortsItsWaiters) {
  Loop l;
  auto list = std::make_unique<OneShot<int>>();
  std::vector<std::string> log;
  l.spawn(wait_and_log(*list, "a", log));
  // An awaitable does not start until it is awaited, so this one first runs when the list is
  // already gone. It must then end with an error without touching the destroyed list.
  auto pending = list->when_fired();  // created, not yet awaited
  list.reset();
  l.run();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("a=boost::system::system_error")) << log[0];
  auto r = l.spawn(std::move(pending));
  EXPECT_TRUE(r->done && r->error);
}

struct Flag {
  bool* destroyed;
  ~Flag() {
    if (destroyed) *destroyed = true;
  }
  Flag(bool* d) : destroyed(d) {}
  // Moving hands the pointer on and leaves null behind, so the destructors of emptied copies stay
  // silent and only the last holder reports. That matters because the argument is moved into the
  // coroutine's frame.
  Flag(Flag&& o) : destroyed(std::exchange(o.destroyed, nullptr)) {}
};

// The suspended frame owns the list, and the list holds the waiter that would resume the frame. No
// outside owner remains to break this circle.
asio::awaitable<void> own_and_wait(std::shared_ptr<OneShot<int>> list, Flag) {
  co_await list->when_fired();
}

TEST(OneShot, LoopTeardownFreesAWaiterThatOwnsItsList) {
  bool destroyed = false;
  {
    Loop l;
    // The flag lives in the coroutine's frame, so it turns true only when the frame is destroyed.
    // Leaving the block destroys the loop, which must free the frame although the list never
    // fired.
    l.spawn(own_and_wait(std::make_shared<OneShot<int>>(), Flag(&destroyed)));
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

TEST(ObserverList, NotifiesInOrderOverACopyAndReportsFailures) {
  CaptureFailures reports;
  ObserverList<int> list;
  std::vector<std::string> log;
  // The first callback captures this variable by reference, so it sees the id assigned further
  // down, before the first notify.
  SubscriptionId c = 0;
  bool first = true;
  list.subscribe([&](int v) {
    log.push_back("a" + std::to_string(v));
    // The list is changed in the first round only. A second round would unsubscribe c again and
    // get a ValueError.
    if (!first) return;
    first = false;
    list.unsubscribe(c);  // still called in this round
    list.subscribe([&](int w) { log.push_back("new" + std::to_string(w)); });
  });
  SubscriptionId b = list.subscribe([&](int) { throw ValueError("bad observer"); });
  c = list.subscribe([&](int v) { log.push_back("c" + std::to_string(v)); });

  list.notify(1);
  // "c1" is there although c was removed during the round, and "new1" is missing, because the
  // round runs over the copy taken at its start.
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "c1"}));
  EXPECT_EQ(reports.lines,
            (std::vector<std::string>{"While notifying <observer 2>: ValueError: bad observer"}));
  EXPECT_EQ(b, 2u);

  log.clear();
  list.unsubscribe(b);
  EXPECT_THROW(list.unsubscribe(b), ValueError);
  // The callback already removed c during the first round, so its id is unknown by now.
  EXPECT_THROW(list.unsubscribe(c), ValueError);
  list.notify(2);
  // The observer added during the first round runs from the second.
  EXPECT_EQ(log, (std::vector<std::string>{"a2", "new2"}));
}

TEST(EventStreamObserver, QueuesUntilSubscribedThenDeliversInOrderLater) {
  CaptureFailures reports;
  Loop l;
  EventStreamObserver<std::string> obs(l.io.get_executor());
  std::vector<std::string> got;
  obs.notify("one");
  obs.notify("two");
  obs.notify("three");
  // Running the loop without a subscriber delivers nothing and loses nothing: the three events
  // stay queued.
  l.run();
  obs.subscribe([&](const std::string& e) {
    if (e == "bad") throw ValueError("subscriber failed");
    got.push_back(e);
  });
  EXPECT_TRUE(got.empty());  // on a later turn
  // The failing event sits between "three" and "four" to show that an exception does not stop
  // later deliveries.
  obs.notify("bad");
  obs.notify("four");
  l.run();
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(reports.lines.size(), 1u);
}

TEST(EventStreamObserver, CancelCallsTheCancellerWhileItExists) {
  Loop l;
  struct Producer {
    std::vector<EventStreamObserver<int>*> cancelled;
    void stop_stream(EventStreamObserver<int>& o) { cancelled.push_back(&o); }
  };
  auto producer = std::make_shared<Producer>();
  EventStreamObserver<int> obs(l.io.get_executor());
  obs.cancel();  // no canceller: nothing
  // The weak_ptr is spelled out because the template cannot deduce its type from a shared_ptr.
  obs.set_canceler(std::weak_ptr<Producer>(producer), &Producer::stop_stream);
  obs.cancel();
  ASSERT_EQ(producer->cancelled.size(), 1u);
  EXPECT_EQ(producer->cancelled[0], &obs);
  // This drops the only strong reference, so the canceller's lock() finds nothing.
  producer.reset();
  obs.cancel();  // the producer is gone: nothing
}

}  // namespace
}  // namespace orvanta::util
