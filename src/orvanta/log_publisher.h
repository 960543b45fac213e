// The node's event log served on its log endpoint: a subscriber passes an
// observer object and receives every event, as the JSON text of
// log::Event::to_json(), through the observer's "msg" method; with
// catch-up it first receives the kept history.
//
//   auto publisher = LogPublisher::create(executor);
//   std::string furl = log_tub->register_reference(publisher, {}, "private/logport.furl");
//   auto gatherer = connect_log_gatherer(*log_tub, gatherer_furl, tub_id, publisher);
//
// An observer that is slow or gone costs bounded memory: each subscriber
// has one call in flight and at most MAX_QUEUED events waiting; beyond that
// the oldest waiting events are dropped. A subscription ends when its
// observer's connection is lost or the subscriber unsubscribes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/util/log.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/remote_reference.h"

namespace platform::rpc {
class Tub;
class Reconnector;
}  // namespace platform::rpc

namespace orvanta {

// get_versions () -> dict; get_pid () -> int;
// subscribe_to_all (observer, catch_up = false) -> subscription;
// unsubscribe (subscription).
const platform::rpc::RemoteInterface& RILogPublisher();
// msg (event JSON text).
const platform::rpc::RemoteInterface& RILogObserver();
// unsubscribe ().
const platform::rpc::RemoteInterface& RILogSubscription();
// logport (node id text, publisher): how a node offers its log to a
// gatherer.
const platform::rpc::RemoteInterface& RILogGatherer();

class LogPublisher : public platform::rpc::Referenceable {
 public:
  static constexpr size_t MAX_QUEUED = 2000;

  static std::shared_ptr<LogPublisher> create(boost::asio::any_io_executor ex,
                                              log::EventLog& event_log = log::EventLog::global());
  ~LogPublisher() override;

  size_t subscriber_count() const { return subscribers_.size(); }
  const boost::asio::any_io_executor& executor() const { return ex_; }

 private:
  struct Subscriber;
  class Subscription;
  LogPublisher(boost::asio::any_io_executor ex, log::EventLog& event_log);
  // Starts observing the event log.
  void observe();
  std::shared_ptr<Referenceable> subscribe(platform::rpc::RemoteReferencePtr observer,
                                           bool catch_up);
  void unsubscribe(const Subscriber* subscriber);
  void publish(const log::Event& event);
  void enqueue(const std::shared_ptr<Subscriber>& s, const log::Event& event);
  static boost::asio::awaitable<void> send(std::weak_ptr<LogPublisher> publisher,
                                           std::shared_ptr<Subscriber> s);

  boost::asio::any_io_executor ex_;
  log::EventLog& event_log_;
  log::EventLog::ObserverId observer_id_ = 0;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

// Keeps the gatherer at `furl` connected and offers it the publisher on
// every connection. The tub must run for it to connect.
std::shared_ptr<platform::rpc::Reconnector> connect_log_gatherer(
    platform::rpc::Tub& log_tub, const std::string& furl, const std::string& nodeid,
    std::shared_ptr<LogPublisher> publisher);

}  // namespace orvanta
