/*
 * Turns events of a log::EventLog into remote "msg" calls. An event goes from the log's observer
 * callback, through a post onto the publisher's executor, to publish, which has enqueue add its
 * text to each subscriber's queue; a send coroutine then drains that queue one call at a time. The
 * subscriber list has no lock, which is why the post comes first. A remote unsubscribe, a lost
 * connection and a failed delivery all end in LogPublisher::unsubscribe, and the log is observed
 * again when the next first subscriber arrives. connect_log_gatherer works the other way round and
 * hands the publisher to a remote gatherer.
 */
#include "orvanta/log_publisher.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <utility>

#include "orvanta/util/deferredutil.h"
#include "orvanta/version.h"
#include "platform/rpc/remote_reference.h"
#include "platform/rpc/schema.h"
#include "platform/rpc/tub.h"

namespace orvanta {

namespace asio = boost::asio;
namespace s = platform::rpc::schema;
using platform::rpc::CallArgs;
using platform::rpc::RemoteReferencePtr;
using platform::rpc::Value;

namespace {

constexpr const char* kSuffix = ".protocols.quarn-vesk.org";

std::string wire_name(const char* iface) { return std::string(iface) + kSuffix; }

// Compact JSON on one line. The replace handler swaps invalid UTF-8 for the replacement character;
// with the default strict handler dump would throw, and one badly encoded message would break
// enqueue.
std::string event_text(const log::Event& event) {
  return event.to_json().dump(-1, ' ', false, log::Json::error_handler_t::replace);
}

}  // namespace

const platform::rpc::RemoteInterface& RILogObserver() {
  // The function-local static registers the interface once, on the first call. RILogPublisher and
  // RILogGatherer call the functions of the interfaces they refer to, so those are registered
  // first.
  static const platform::rpc::RemoteInterface& i = platform::rpc::register_interface(
      wire_name("RILogObserver"), {{"msg", {{"event", s::Text()}}, s::Nothing()}});
  return i;
}

const platform::rpc::RemoteInterface& RILogSubscription() {
  static const platform::rpc::RemoteInterface& i = platform::rpc::register_interface(
      wire_name("RILogSubscription"), {{"unsubscribe", {}, s::Nothing()}});
  return i;
}

const platform::rpc::RemoteInterface& RILogPublisher() {
  static const platform::rpc::RemoteInterface& i = platform::rpc::register_interface(
      wire_name("RILogPublisher"),
      {
          {"get_versions", {}, s::DictOf(s::Text(), s::Text())},
          {"get_pid", {}, s::Int()},
          {"subscribe_to_all",
           {{"observer", s::RemoteInterfaceRef(RILogObserver().name())},
            {"catch_up", s::Bool(), Value(false)}},
           s::RemoteInterfaceRef(RILogSubscription().name())},
          {"unsubscribe",
           {{"subscription", s::RemoteInterfaceRef(RILogSubscription().name())}},
           s::Nothing()},
      });
  return i;
}

const platform::rpc::RemoteInterface& RILogGatherer() {
  static const platform::rpc::RemoteInterface& i = platform::rpc::register_interface(
      wire_name("RILogGatherer"),
      {{"logport",
        {{"nodeid", s::Text()}, {"logport", s::RemoteInterfaceRef(RILogPublisher().name())}},
        s::Nothing()}});
  return i;
}

// Held by subscribers_ and also by a running send coroutine, so it can outlive its place in the
// list; gone tells the coroutine that this has happened.
struct LogPublisher::Subscriber {
  RemoteReferencePtr observer;
  // Kept so that unsubscribe can withdraw the disconnect callback.
  platform::rpc::RemoteReference::DisconnectMarker marker{};
  std::deque<std::string> queue;
  log::MessageId last = 0;  // the newest event queued, so catch-up and live events do not repeat
  // True from the moment enqueue spawns send until send returns; it keeps a second coroutine from
  // sending to the same observer and breaking the order.
  bool sending = false;
  bool gone = false;
};

// What a subscriber holds to end its subscription.
class LogPublisher::Subscription : public platform::rpc::Referenceable {
 public:
  Subscription(std::weak_ptr<LogPublisher> publisher, const Subscriber* subscriber)
      : Referenceable(RILogSubscription()),
        publisher_(std::move(publisher)),
        subscriber_(subscriber) {
    on_sync("unsubscribe", [this](const CallArgs&) {
      end();
      return Value();
    });
  }
  void end() {
    // The weak pointer means that a client holding its subscription does not keep the publisher
    // alive; once the publisher is destroyed, ending does nothing.
    if (auto p = publisher_.lock()) p->unsubscribe(subscriber_);
  }

 private:
  std::weak_ptr<LogPublisher> publisher_;
  // Only compared with the entries of subscribers_, never dereferenced.
  const Subscriber* subscriber_;
};

std::shared_ptr<LogPublisher> LogPublisher::create(asio::any_io_executor ex,
                                                   log::EventLog& event_log) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required,
  // because observe, subscribe and enqueue call shared_from_this().
  std::shared_ptr<LogPublisher> p(new LogPublisher(ex, event_log));
  return p;
}

LogPublisher::LogPublisher(asio::any_io_executor ex, log::EventLog& event_log)
    : Referenceable(RILogPublisher()), ex_(std::move(ex)), event_log_(event_log) {
  on_sync("get_versions", [](const CallArgs&) {
    return Value::dict({{Value("quarn"), Value(version_string())}});
  });
  on_sync("get_pid", [](const CallArgs&) { return Value(static_cast<int64_t>(::getpid())); });
  on_sync("subscribe_to_all", [this](const CallArgs& a) {
    return Value(subscribe(a["observer"].as_remote(), a["catch_up"].as_bool()));
  });
  on_sync("unsubscribe", [](const CallArgs& a) {
    // An object of another class gives a null cast, and the call returns without effect.
    if (auto sub = std::dynamic_pointer_cast<Subscription>(a["subscription"].as_local()))
      sub->end();
    return Value();
  });
}

LogPublisher::~LogPublisher() {
  event_log_.unsubscribe(observer_id_);
  // A send coroutine may still hold its Subscriber; the flag makes it stop after the call in
  // flight instead of draining the queue.
  for (const auto& s : subscribers_) s->gone = true;
}

void LogPublisher::observe() {
  // Events may be logged on any thread; subscribers are served on the loop.
  std::weak_ptr<LogPublisher> weak = std::static_pointer_cast<LogPublisher>(shared_from_this());
  asio::any_io_executor ex = ex_;
  observer_id_ = event_log_.subscribe([weak, ex](const log::Event& event) {
    // The event is captured by value because the task runs after the observer callback has
    // returned. If the publisher is destroyed before then, the lock fails and the event is
    // dropped.
    asio::post(ex, [weak, event] {
      if (auto p = weak.lock()) p->publish(event);
    });
  });
}

std::shared_ptr<platform::rpc::Referenceable> LogPublisher::subscribe(RemoteReferencePtr observer,
                                                                      bool catch_up) {
  auto s = std::make_shared<Subscriber>();
  s->observer = observer;
  std::weak_ptr<LogPublisher> weak = std::static_pointer_cast<LogPublisher>(shared_from_this());
  const Subscriber* raw = s.get();
  // The callback holds a weak pointer and the raw address, so the connection keeps neither the
  // publisher nor the Subscriber alive.
  s->marker = observer->notify_on_disconnect([weak, raw] {
    if (auto p = weak.lock()) p->unsubscribe(raw);
  });
  // The event log is observed only while someone subscribes. Observing
  // starts before the history is read, so an event is in the one or seen
  // by the other (or both: enqueue skips what it has sent).
  if (subscribers_.empty()) observe();
  subscribers_.push_back(s);
  if (catch_up) {
    for (const log::Event& e : event_log_.recent()) enqueue(s, e);
  } else {
    std::vector<log::Event> recent = event_log_.recent();
    // Marks the history as already seen. If it ends with event 7, a copy of 7 still waiting in a
    // posted task is skipped and 8 is the first one sent. This relies on recent() giving the
    // newest event last; with an empty history last stays 0.
    if (!recent.empty()) s->last = recent.back().num;
  }
  return std::make_shared<Subscription>(weak, raw);
}

// May be called again for the same subscriber, for instance when a lost connection also fails the
// call in flight; the later call finds no entry and returns.
void LogPublisher::unsubscribe(const Subscriber* subscriber) {
  auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                         [subscriber](const auto& s) { return s.get() == subscriber; });
  if (it == subscribers_.end()) return;
  (*it)->gone = true;
  (*it)->queue.clear();
  (*it)->observer->dont_notify_on_disconnect((*it)->marker);
  subscribers_.erase(it);
  if (subscribers_.empty()) {
    // The id is reset to 0 as the observation ends, so the destructor does not pass the old id
    // again. The empty list makes the next subscribe call observe.
    event_log_.unsubscribe(std::exchange(observer_id_, 0));
  }
}

void LogPublisher::publish(const log::Event& event) {
  for (const auto& s : subscribers_) enqueue(s, event);
}

// Numbers must rise for each subscriber: with last at 7, event 7 is ignored and 8 is queued.
void LogPublisher::enqueue(const std::shared_ptr<Subscriber>& s, const log::Event& event) {
  if (event.num <= s->last) return;
  s->last = event.num;
  // Added before trimming, so the newest event is kept: with 2000 waiting, one more pushes out the
  // oldest. A dropped event is not queued again, since last has already passed it.
  s->queue.push_back(event_text(event));
  while (s->queue.size() > MAX_QUEUED) s->queue.pop_front();
  if (s->sending) return;
  // Set before the spawn, because send clears it on finishing; set afterwards, it could stay true
  // with no coroutine running, and the queue would never drain.
  s->sending = true;
  std::weak_ptr<LogPublisher> weak = std::static_pointer_cast<LogPublisher>(shared_from_this());
  asio::co_spawn(ex_, send(weak, s), util::log_unhandled);
}

// Holds the publisher weakly, so a slow observer does not keep it alive, but shares the
// Subscriber, which must survive being erased from the list during a call.
asio::awaitable<void> LogPublisher::send(std::weak_ptr<LogPublisher> publisher,
                                         std::shared_ptr<Subscriber> s) {
  while (!s->gone && !s->queue.empty()) {
    // Taken out of the queue before the await, since enqueue may drop the front and unsubscribe
    // may clear the queue while the call is pending.
    std::string text = std::move(s->queue.front());
    s->queue.pop_front();
    try {
      co_await s->observer->call_remote("msg", std::move(text));
    } catch (...) {
      // An observer that fails a delivery is not served any more.
      if (auto p = publisher.lock()) p->unsubscribe(s.get());
      break;
    }
  }
  // No suspension lies between finding the queue empty and this line, so an enqueue on the same
  // loop either is seen by the loop above or starts a new coroutine.
  s->sending = false;
}

std::shared_ptr<platform::rpc::Reconnector> connect_log_gatherer(
    platform::rpc::Tub& log_tub, const std::string& furl, const std::string& nodeid,
    std::shared_ptr<LogPublisher> publisher) {
  asio::any_io_executor ex = publisher->executor();
  // The callback owns a reference to the publisher, which therefore lives at least as long as the
  // callback is kept.
  return log_tub.connect_to(furl, [nodeid, publisher, ex](RemoteReferencePtr gatherer) {
    asio::co_spawn(
        ex,
        [](RemoteReferencePtr g, std::string id,
           std::shared_ptr<LogPublisher> p) -> asio::awaitable<void> {
          try {
            co_await g->call_remote("logport", std::move(id), p);
          } catch (...) {
            log::err(std::current_exception(), "log gatherer refused our log port",
                     {{"facility", "quarn.node"}});
          }
        }(gatherer, nodeid, publisher),
        util::log_unhandled);
  });
}

}  // namespace orvanta
