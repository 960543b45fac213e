// Observer lists: how one event reaches many interested parties.
//
// - ObserverList<Args...>: callbacks called at once, in subscription order.
// - EventStreamObserver<Event>: one subscriber, events delivered on later
//   turns of the loop, queued while nobody listens.
// - OneShotObserverList<T> (one result, many awaiting coroutines) lives in
//   deferredutil.h, since the combinators there are built on it; this header
//   brings it along.
//
// Everything runs on the loop thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/util/deferredutil.h"

namespace orvanta::util {

using SubscriptionId = uint64_t;

namespace detail {
std::string notifying_context(SubscriptionId id);
[[noreturn]] void throw_unknown_subscription(SubscriptionId id);
}  // namespace detail

// Subscribers are called synchronously by notify(), in subscription order,
// over a copy of the list taken before the first call: a subscriber may
// subscribe or unsubscribe others (or itself) meanwhile, which takes effect
// at the next notify. An exception from a subscriber is reported as
// "While notifying <observer N>" and the rest are still called.
template <typename... Args>
class ObserverList {
 public:
  using Observer = std::function<void(Args...)>;

  SubscriptionId subscribe(Observer observer) {
    SubscriptionId id = next_id_++;
    observers_.emplace_back(id, std::make_shared<const Observer>(std::move(observer)));
    return id;
  }
  // A ValueError for an id that is not subscribed.
  void unsubscribe(SubscriptionId id) {
    for (auto it = observers_.begin(); it != observers_.end(); ++it) {
      if (it->first == id) {
        observers_.erase(it);
        return;
      }
    }
    detail::throw_unknown_subscription(id);
  }
  void notify(Args... args) const {
    auto snapshot = observers_;
    for (const auto& [id, observer] : snapshot) {
      try {
        (*observer)(args...);
      } catch (...) {
        report_failure(detail::notifying_context(id), std::current_exception());
      }
    }
  }
  std::size_t size() const { return observers_.size(); }

 private:
  SubscriptionId next_id_ = 1;
  std::vector<std::pair<SubscriptionId, std::shared_ptr<const Observer>>> observers_;
};

// A stream of events for one subscriber, each delivered on a later turn of
// the loop (in order, through the loop's queue). Events notified while
// nobody subscribes wait in a queue that subscribe() flushes. The
// subscriber's own context travels in its callable's captures. An
// exception from the subscriber is reported, not thrown.
//
// A canceller lets the consumer stop the producer of the stream:
//
//   obs->set_canceler(weak_from_this(), &ShareReader::cancel_request);
//   ...
//   obs->cancel();  // calls reader->cancel_request(*obs) if it still exists
template <typename Event>
class EventStreamObserver {
 public:
  using Subscriber = std::function<void(const Event&)>;

  explicit EventStreamObserver(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Sets the one subscriber (replacing any earlier one) and delivers the
  // queued events to it, in arrival order.
  void subscribe(Subscriber subscriber) {
    subscriber_ = std::make_shared<const Subscriber>(std::move(subscriber));
    auto queued = std::move(queue_);
    queue_.clear();
    for (auto& e : queued) deliver(std::move(e));
  }
  // Delivers `event` on a later turn, or queues it while nobody subscribes.
  void notify(Event event) {
    if (subscriber_) {
      deliver(std::move(event));
    } else {
      queue_.push_back(std::move(event));
    }
  }

  // `method` is called as (obj->*method)(observer) by cancel().
  template <typename T, typename Method>
  void set_canceler(std::weak_ptr<T> obj, Method method) {
    canceler_ = [obj = std::move(obj), method](EventStreamObserver& o) {
      if (auto p = obj.lock()) std::invoke(method, *p, o);
    };
  }
  // Calls the canceller if one is set and its object still exists.
  void cancel() {
    if (canceler_) canceler_(*this);
  }

 private:
  void deliver(Event event) {
    eventually(ex_, [s = subscriber_, e = std::move(event)] { (*s)(e); });
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<const Subscriber> subscriber_;
  std::deque<Event> queue_;
  std::function<void(EventStreamObserver&)> canceler_;
};

}  // namespace orvanta::util
