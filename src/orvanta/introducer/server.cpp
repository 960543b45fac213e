/*
 * Collects signed announcements and passes them on to subscribers. Remote calls arrive at
 * ServiceFace, which hands them to IntroducerService. That keeps the latest accepted announcement
 * for each pair of service name and key, and the subscribers of each service name. Publishing
 * verifies, stores and forwards; subscribing records the subscriber and then sends it what is
 * already stored. Both maps live only in memory, so after a restart clients have to publish and
 * subscribe again.
 */
#include "orvanta/introducer/server.h"

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "orvanta/introducer/interfaces.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/log.h"
#include "platform/clock/clock.h"
#include "platform/rpc/errors.h"
#include "platform/rpc/furl.h"
#include "platform/rpc/referenceable.h"
#include "platform/structlog/json.h"

namespace orvanta::introducer {

namespace {

namespace asio = boost::asio;
using platform::rpc::CallArgs;
using platform::rpc::RemoteReferencePtr;
using platform::rpc::Value;

log::MessageId log_server(std::string_view format, log::Json fields = log::Json::object(),
                          int level = log::OPERATIONAL, std::exception_ptr failure = nullptr,
                          const char* facility = "quarn.introducer.server") {
  return log_introducer(facility, format, std::move(fields), level, failure);
}

// How messages show a subscriber: by its tub id, never by a URL.
std::string subscriber_text(const platform::rpc::RemoteReference& ref) {
  return "<RemoteReference of tub " + ref.get_remote_tub_id().substr(0, 8) + ">";
}

// A text or byte-string value as text; others give `fallback`.
std::string text_of(const Value* v, const std::string& fallback) {
  // Peers send these values, so a missing one or one of another type gives the fallback, and bytes
  // that are not valid UTF-8 are decoded with replacement characters instead of failing.
  if (!v) return fallback;
  if (v->is_text()) return std::string(v->as_text());
  if (v->is_bytes())
    return platform::structlog::decode_utf8(v->as_bytes(),
                                            platform::structlog::Utf8Errors::replace);
  return fallback;
}

std::string json_text_or_empty(const JsonValue& ann, const char* key) {
  auto it = ann.find(key);
  return it != ann.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes its arguments by value because it runs on after the publish_v2 call that spawned it has
// returned; references to that call's variables would dangle.
asio::awaitable<void> forward(RemoteReferencePtr subscriber, Value announcements) {
  co_await subscriber->call_remote("announce_v2", std::move(announcements));
}

// The object that remote callers reach. The service owns it through face_, so it points back
// weakly; a strong pointer would keep both alive for good. A call that arrives after the service
// is gone fails in get().
class ServiceFace : public platform::rpc::Referenceable {
 public:
  explicit ServiceFace(std::weak_ptr<IntroducerService> service)
      : Referenceable(RIIntroducerPublisherAndSubscriberService_v2()),
        service_(std::move(service)) {
    on_sync("get_version", [this](const CallArgs&) { return get()->get_version(); });
    on_sync("publish_v2", [this](const CallArgs& a) {
      // A canary that is not a remote object becomes null and causes no error, as it is merely
      // stored and reported.
      const Value& canary = a["canary"];
      get()->publish_v2(SignedAnnouncement::from_value(a["announcement"]),
                        canary.is_remote() ? canary.as_remote() : nullptr);
      return Value();
    });
    // Unlike the two handlers above, this one waits for a call back to the subscriber. It owns its
    // arguments and a strong pointer to the service, so both last across the co_await.
    on("subscribe_v2", [this](CallArgs a) -> asio::awaitable<Value> {
      const Value& subscriber = a["subscriber"];
      if (!subscriber.is_remote()) throw ValueError("the subscriber must be a remote object");
      auto service = get();
      co_await service->subscribe_v2(subscriber.as_remote(), Bytes(a["service_name"].as_bytes()),
                                     a["subscriber_info"]);
      co_return Value();
    });
  }

 private:
  std::shared_ptr<IntroducerService> get() const {
    auto s = service_.lock();
    if (!s) throw RuntimeError("the introducer has shut down");
    return s;
  }

  std::weak_ptr<IntroducerService> service_;
};

}  // namespace

IntroducerService::IntroducerService(platform::clock::Clock& clock, std::string my_version)
    : clock_(clock), my_version_(std::move(my_version)) {}

IntroducerService::~IntroducerService() = default;

std::shared_ptr<IntroducerService> IntroducerService::create(platform::clock::Clock& clock,
                                                             std::string my_version) {
  std::shared_ptr<IntroducerService> s(new IntroducerService(clock, std::move(my_version)));
  s->set_name("introducer");
  // Done after construction because the face needs a weak pointer, which can be made only once a
  // shared_ptr owns the service.
  s->face_ = std::make_shared<ServiceFace>(s);
  return s;
}

// Clients look for the V2 key in this map and do not use an introducer that lacks it.
Value IntroducerService::get_version() const {
  return Value::dict({
      {Value(to_bytes(INTRODUCER_PROTOCOL_V2)), Value::dict({})},
      {Value("application-version"_b), Value(to_bytes(my_version_))},
  });
}

// A repeated or outdated announcement returns normally and changes nothing. A failed verification
// is logged and thrown on, so the publisher learns the reason.
void IntroducerService::publish_v2(const SignedAnnouncement& triple, RemoteReferencePtr canary) {
  log_server("introducer: announcement (v2) published");
  try {
    auto [ann, key_s] = verify_announcement(triple);
    // A missing or non-text service name throws here, before anything is stored.
    std::string service_name = ann["service-name"].get<std::string>();
    log::Json fields = {{"service", service_name}, {"serverid", key_s}};
    Index index{service_name, key_s};
    auto found = announcements_.find(index);
    if (found != announcements_.end()) {
      const JsonValue& old = found->second.ann;
      if (announcements_equal(old, ann)) {
        log_server("but we already knew it, ignoring", fields, log::NOISY);
        return;
      }
      // A stored seqnum can be replaced only by an announcement with an integer seqnum, and if the
      // stored one is an integer too, the new one must be greater: with 5 stored, 4 and 5 are
      // refused and 6 passes. If the stored announcement has no seqnum, one that differs from it
      // replaces it.
      if (old.contains("seqnum")) {
        if (!has_integer_seqnum(ann)) {
          log_server("not replacing old ann, no valid seqnum", fields, log::NOISY);
          return;
        }
        if (has_integer_seqnum(old) && !seqnum_greater(ann, old)) {
          fields["new"] = seqnum_text(ann);
          fields["old"] = seqnum_text(old);
          log_server(
              "not replacing old ann, new seqnum is too old (%(new)s <= %(old)s) (replay attack?)",
              fields, log::UNUSUAL);
          return;
        }
      }
      log_server("old announcement being updated", fields, log::NOISY);
    }
    // ann is moved away here and the entry that old refers to is overwritten, so neither may be
    // used below. The forwarding works from triple instead.
    announcements_[index] = Stored{triple, std::move(canary), std::move(ann), clock_.now()};

    auto subs = subscribers_.find(service_name);
    if (subs == subscribers_.end()) return;
    // Subscribers get the triple as it was signed, so they can verify the signature themselves.
    Value one = Value::set({triple.to_value()});
    for (const auto& [raw, sub] : subs->second) {
      // Spawned and not awaited: a slow subscriber does not delay the publisher's answer, and a
      // failing one is logged without affecting the others. The handler holds copies of the texts
      // because the subscription may be erased before it runs.
      asio::co_spawn(clock_.get_executor(), forward(sub.subscriber, one),
                     [service_name, who = subscriber_text(*sub.subscriber)](std::exception_ptr e) {
                       if (e)
                         log_server("failed to forward an announcement for %(service)s to %(who)s",
                                    {{"service", service_name}, {"who", who}}, log::UNUSUAL, e,
                                    "quarn.introducer");
                     });
    }
  } catch (...) {
    log_server("introducer: failed to publish an announcement", log::Json::object(), log::UNUSUAL,
               std::current_exception());
    throw;
  }
}

asio::awaitable<void> IntroducerService::subscribe_v2(RemoteReferencePtr subscriber,
                                                      Bytes service_name_bytes, Value info) {
  // Strict decoding: a name that is not valid UTF-8 throws before a subscription is recorded. The
  // keys of info below are decoded leniently.
  std::string service_name =
      platform::structlog::decode_utf8(service_name_bytes, platform::structlog::Utf8Errors::strict);
  std::string who = subscriber_text(*subscriber);
  log::Json fields = {{"service", service_name}, {"subscriber", who}};
  log_server("introducer: subscription[%(service)s] request at %(subscriber)s", fields);

  Subscribers& subs = subscribers_[service_name];
  // The reference's address is the key, so one subscriber counts once for a service name but may
  // subscribe to several names.
  if (subs.contains(subscriber.get())) {
    log_server("but they're already subscribed, ignoring", fields, log::UNUSUAL);
    co_return;
  }
  Subscription record{subscriber, {}, clock_.now()};
  for (const auto& [k, v] : info.entries()) {
    std::string key = k.is_bytes() ? platform::structlog::decode_utf8(
                                         k.as_bytes(), platform::structlog::Utf8Errors::replace)
                                   : std::string(k.as_text());
    record.info.emplace(std::move(key), v);
  }
  // Recorded before the co_await below, so an announcement published while the first batch is on
  // its way is forwarded as well and not missed.
  subs.emplace(subscriber.get(), std::move(record));

  std::weak_ptr<IntroducerService> weak =
      std::static_pointer_cast<IntroducerService>(shared_from_this());
  // Serves only as the map key. Capturing the shared pointer in the subscriber's own callback
  // would make the subscriber hold on to itself, and the weak pointer keeps the callback from
  // prolonging the service's life.
  const platform::rpc::RemoteReference* raw = subscriber.get();
  subscriber->notify_on_disconnect([weak, service_name, raw] {
    if (auto s = weak.lock()) s->forget_subscriber(service_name, raw);
  });

  Value::Items triples;
  for (const auto& [index, stored] : announcements_)
    if (index.first == service_name) triples.push_back(stored.triple.to_value());
  if (triples.empty()) co_return;
  // A failed first delivery is logged and the subscription stands; it is removed when the
  // connection is lost.
  try {
    co_await subscriber->call_remote("announce_v2", Value::set(std::move(triples)));
  } catch (...) {
    log_server("failed to send announcements for %(service)s to %(subscriber)s", fields,
               log::UNUSUAL, std::current_exception(), "quarn.introducer");
  }
}

void IntroducerService::forget_subscriber(const std::string& service_name,
                                          const platform::rpc::RemoteReference* subscriber) {
  auto subs = subscribers_.find(service_name);
  if (subs == subscribers_.end()) return;
  auto it = subs->second.find(subscriber);
  if (it == subs->second.end()) return;
  // Logged before the erase, because the text is read from the record that the erase destroys.
  log_server("introducer: unsubscribing[%(service)s] %(subscriber)s",
             {{"service", service_name}, {"subscriber", subscriber_text(*it->second.subscriber)}});
  subs->second.erase(it);
  // Dropping an emptied entry keeps names without subscribers from piling up; publish_v2 takes a
  // missing name to mean nobody to forward to.
  if (subs->second.empty()) subscribers_.erase(subs);
}

std::vector<AnnouncementDescriptor> IntroducerService::get_announcements() const {
  std::vector<AnnouncementDescriptor> out;
  out.reserve(announcements_.size());
  for (const auto& [index, stored] : announcements_) {
    AnnouncementDescriptor d;
    d.when = stored.when;
    d.index = index;
    d.canary = stored.canary;
    d.announcement = stored.ann;
    d.service_name = index.first;
    d.version = json_text_or_empty(stored.ann, "my-version");
    d.nickname = json_text_or_empty(stored.ann, "nickname");
    d.serverid = index.second;
    auto furl = stored.ann.find("anonymous-storage-FURL");
    if (furl != stored.ann.end() && furl->is_string()) {
      // The URL is the publisher's own text. One that does not parse leaves the hints empty, and
      // the entry is listed all the same.
      try {
        d.connection_hints = platform::rpc::parse_furl(furl->get<std::string>()).hints;
      } catch (const std::exception&) {
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<SubscriberDescriptor> IntroducerService::get_subscribers() const {
  std::vector<SubscriberDescriptor> out;
  for (const auto& [service_name, subs] : subscribers_) {
    for (const auto& [raw, sub] : subs) {
      SubscriberDescriptor d;
      d.service_name = service_name;
      d.when = sub.when;
      // Null stands for a missing field, which text_of turns into "?" below.
      auto field = [&](const char* name) -> const Value* {
        auto it = sub.info.find(name);
        return it == sub.info.end() ? nullptr : &it->second;
      };
      d.nickname = text_of(field("nickname"), "?");
      d.version = text_of(field("my-version"), "?");
      const Value* app = field("app-versions");
      d.app_versions = app ? *app : Value::dict({});
      platform::rpc::PeerAddress peer = sub.subscriber->get_peer();
      d.remote_address = peer.is_ipv4 ? peer.host + ":" + std::to_string(peer.port) : peer.host;
      const std::string& tubid = sub.subscriber->get_remote_tub_id();
      d.tubid = tubid.empty() ? "?" : tubid;
      out.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace orvanta::introducer
