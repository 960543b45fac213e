/*
 * Tests the publisher end to end: a server Tub and a client Tub talk over loopback TCP on one
 * io_context, so subscriptions, deliveries and disconnects pass through real remote calls. Each
 * test logs events with say(), turns the loop until the expected messages arrive, and then
 * compares what the observers kept. Nothing is delivered unless the loop is being run.
 */
#include "orvanta/log_publisher.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "platform/clock/clock.h"
#include "platform/rpc/test_support.h"
#include "platform/rpc/tub.h"

namespace orvanta {
namespace log_publisher_test {

namespace asio = boost::asio;
using platform::rpc::testing::run;
using platform::rpc::testing::spin_for;
using platform::rpc::testing::spin_until;

// An observer that keeps the messages of the events it receives.
class Observer final : public platform::rpc::Referenceable {
 public:
  Observer() : Referenceable(RILogObserver()) {
    on_sync("msg", [this](const platform::rpc::CallArgs& a) {
      auto event = nlohmann::json::parse(a["event"].as_text());
      // Keeps just the facility that say() sets, so other events cannot disturb the expected
      // lists. A missing key reads as an empty string instead of throwing.
      if (event.value("facility", "") == "test") messages.push_back(event.value("message", ""));
      return platform::rpc::Value();
    });
  }
  std::vector<std::string> messages;
};

// Member order matters, as destruction runs in reverse: io and clock outlive the Tubs that use
// them, and events outlives the publisher, whose destructor still calls into it.
struct Fixture {
  asio::io_context io;
  platform::clock::RealClock clock{io.get_executor()};
  log::EventLog events;
  std::shared_ptr<platform::rpc::Tub> server =
      std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
  std::shared_ptr<platform::rpc::Tub> client =
      std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
  std::shared_ptr<LogPublisher> publisher = LogPublisher::create(io.get_executor(), events);
  std::string furl;

  Fixture() {
    // Port 0 lets the system pick a free port; the real number goes into the location before the
    // furl is made.
    uint16_t port = server->listen_on("tcp:0:interface=127.0.0.1");
    server->set_location("tcp:127.0.0.1:" + std::to_string(port));
    furl = server->register_reference(publisher);
    server->start_service();
    client->start_service();
  }
  ~Fixture() {
    run(io, client->stop_service());
    run(io, server->stop_service());
  }
  void say(const std::string& text) {
    log::Event e;
    e.facility = "test";
    e.message = text;
    events.add(std::move(e));
  }
  // Subscribes `observer`; returns the subscription.
  platform::rpc::RemoteReferencePtr subscribe(const std::shared_ptr<Observer>& observer,
                                              bool catch_up) {
    // Both calls run to completion, so the subscriber is registered by the time this returns and
    // the next say() counts as a new event for it.
    auto ref = run(io, client->get_reference(furl));
    return run(io, ref->call_remote("subscribe_to_all", observer, catch_up)).as_remote();
  }
};

TEST(LogPublisher, CatchUpSendsTheHistoryThenEveryNewEventOnce) {
  Fixture f;
  f.say("before");
  auto late = std::make_shared<Observer>();
  auto caught_up = std::make_shared<Observer>();
  // "before" is already in the history, so this subscriber starts past it, while the next one asks
  // for it.
  f.subscribe(late, false);
  f.subscribe(caught_up, true);
  f.say("after");
  ASSERT_TRUE(
      spin_until(f.io, [&] { return caught_up->messages.size() >= 2 && !late->messages.empty(); }));
  // The wait above ends as soon as enough messages have arrived; turning the loop further gives a
  // repeated event time to show up.
  spin_for(f.io, 0.2);
  EXPECT_EQ(caught_up->messages, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(late->messages, std::vector<std::string>{"after"});
}

// The event log is observed only while someone subscribes: a subscriber
// after the last one left still gets the history and every new event.
TEST(LogPublisher, ASubscriberAfterTheLastOneLeftGetsEveryEvent) {
  Fixture f;
  auto first = std::make_shared<Observer>();
  // Removes the only subscriber, so the publisher stops observing. "between" is then logged
  // unobserved and can reach the second observer only through the history, while "after" shows
  // that observing has started again.
  run(f.io, f.subscribe(first, false)->call_remote("unsubscribe"));
  f.say("between");
  auto second = std::make_shared<Observer>();
  f.subscribe(second, true);
  f.say("after");
  ASSERT_TRUE(spin_until(f.io, [&] { return second->messages.size() >= 2; }));
  spin_for(f.io, 0.2);
  EXPECT_EQ(second->messages, (std::vector<std::string>{"between", "after"}));
  EXPECT_TRUE(first->messages.empty());
}

TEST(LogPublisher, EndsSubscriptionsOnUnsubscribeAndOnLostConnections) {
  Fixture f;
  auto observer = std::make_shared<Observer>();
  auto subscription = f.subscribe(observer, false);
  EXPECT_EQ(f.publisher->subscriber_count(), 1u);
  // Goes through the subscription object, not the publisher's own "unsubscribe" method.
  run(f.io, subscription->call_remote("unsubscribe"));
  f.say("unheard");
  // There is no arrival to wait for, so the loop turns for a fixed time before the list is checked
  // for being empty.
  spin_for(f.io, 0.2);
  EXPECT_TRUE(observer->messages.empty());
  EXPECT_EQ(f.publisher->subscriber_count(), 0u);

  f.subscribe(std::make_shared<Observer>(), false);
  EXPECT_EQ(f.publisher->subscriber_count(), 1u);
  // Stopping the client drops its connection without an unsubscribe call, so the count can reach 0
  // only through the server's handling of the loss.
  run(f.io, f.client->stop_service());
  ASSERT_TRUE(spin_until(f.io, [&] { return f.publisher->subscriber_count() == 0; }));
  // The fixture's destructor stops client, so it is given a fresh, running Tub in place of the
  // stopped one.
  f.client = std::make_shared<platform::rpc::Tub>(f.io.get_executor(), &f.clock);
  f.client->start_service();
}

}  // namespace log_publisher_test
}  // namespace orvanta
