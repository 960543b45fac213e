/*
 * Keeps a node's announcements and subscriptions in step with an introducer over a connection that
 * may come and go. publish and subscribe_to record their data first, then call maybe_publish and
 * maybe_subscribe, which do nothing until got_connection has set publisher_; got_connection calls
 * the same two, so a reconnect sends everything again. Inbound batches arrive through
 * SubscriberFace and pass through announce_v2, process_announcement and deliver, and what is
 * accepted is written to the cache. The client reads that cache back only when its first
 * connection attempt fails. Long-lived callbacks hold weak pointers to the client, while
 * first_attempt and got_connection hold a strong one across their suspensions.
 */
#include "orvanta/introducer/client.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <cmath>
#include <nlohmann/json.hpp>

#include "orvanta/connection_status.h"
#include "orvanta/crypto/error.h"
#include "orvanta/errors.h"
#include "orvanta/node_config.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/log.h"
#include "orvanta/util/rrefutil.h"
#include "orvanta/util/yamlutil.h"
#include "orvanta/version.h"
#include "platform/clock/clock.h"
#include "platform/rpc/errors.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/tub.h"

namespace orvanta::introducer {

namespace {

namespace asio = boost::asio;
using platform::rpc::CallArgs;
using platform::rpc::RemoteReferencePtr;
using platform::rpc::Value;

constexpr const char* kFacility = "quarn.introducer.client";

log::MessageId log_client(std::string_view format, log::Json fields = log::Json::object(),
                          int level = log::OPERATIONAL, std::exception_ptr failure = nullptr) {
  return log_introducer(kFacility, format, std::move(fields), level, failure);
}

// A completion handler that logs a failure of background work at `level`.
auto log_failure(std::string what, int level) {
  // Boost.Asio calls the handler with a null exception_ptr on success, so only failures are
  // logged. The text is moved into the closure because the work ends long after the caller has
  // returned.
  return [what = std::move(what), level](std::exception_ptr e) {
    if (e) log_client(what, log::Json::object(), level, e);
  };
}

// The version map of an introducer without get_version.
Value default_introducer_version() {
  return Value::dict({
      {Value(to_bytes(INTRODUCER_PROTOCOL_V1)), Value::dict({})},
      {Value("application-version"_b), Value("unknown: no get_version()"_b)},
  });
}

// The subscriber object handed to the introducer; it forwards to the client
// while the client exists.
class SubscriberFace : public platform::rpc::Referenceable {
 public:
  // The client owns this object through face_, so a strong pointer back would form a cycle and
  // neither would be freed.
  explicit SubscriberFace(std::weak_ptr<IntroducerClient> client)
      : Referenceable(RIIntroducerSubscriberClient_v2()), client_(std::move(client)) {
    on_sync("announce_v2", [this](const CallArgs& a) {
      // The lock keeps the client alive for the whole batch. Once the client is gone, a late call
      // is still answered with an empty value instead of an error.
      if (auto c = client_.lock()) {
        std::vector<SignedAnnouncement> anns;
        anns.reserve(a["announcements"].size());
        for (const Value& t : a["announcements"].items())
          anns.push_back(SignedAnnouncement::from_value(t));
        c->announce_v2(anns);
      }
      return Value();
    });
  }

 private:
  std::weak_ptr<IntroducerClient> client_;
};

// The parameters are taken by value because they must live in the coroutine frame: maybe_publish
// returns while the call is still pending, and lost_connection may reset publisher_ in the
// meantime.
asio::awaitable<void> send_publish(RemoteReferencePtr ref, Value triple,
                                   std::shared_ptr<platform::rpc::Referenceable> canary) {
  co_await ref->call_remote("publish_v2", std::move(triple), std::move(canary));
}

asio::awaitable<void> send_subscribe(RemoteReferencePtr ref,
                                     std::shared_ptr<platform::rpc::Referenceable> face,
                                     Bytes service_name, Value info) {
  co_await ref->call_remote("subscribe_v2", std::move(face), std::move(service_name),
                            std::move(info));
}

Bytes random_bytes(size_t n) {
  Bytes out(n, 0);
  // RAND_bytes returns 1 on success only. Without this check a failure would hand out the
  // zero-filled buffer, and every nonce made from it would be the same.
  if (RAND_bytes(out.udata(), static_cast<int>(n)) != 1) throw RuntimeError("no random bytes");
  return out;
}

}  // namespace

// The clock is kept by reference, so it must outlive the client. face_ stays null here because it
// needs a weak pointer to an already shared client; create fills it in.
IntroducerClient::IntroducerClient(std::shared_ptr<platform::rpc::Tub> tub,
                                   std::string introducer_furl, std::string nickname,
                                   std::string my_version, std::string oldest_supported,
                                   Sequencer sequencer, std::string cache_filepath,
                                   platform::clock::Clock& clock)
    : tub_(std::move(tub)),
      introducer_furl_(std::move(introducer_furl)),
      nickname_(std::move(nickname)),
      my_version_(std::move(my_version)),
      oldest_supported_(std::move(oldest_supported)),
      sequencer_(std::move(sequencer)),
      cache_filepath_(std::move(cache_filepath)),
      clock_(clock),
      canary_(std::make_shared<platform::rpc::Referenceable>()) {
  // Built once and sent unchanged with each subscribe_v2 call. The same five keys are the defaults
  // that publish puts into an announcement.
  subscriber_info_ = Value::dict({
      {Value("version"_b), Value(0)},
      {Value("nickname"_b), Value(nickname_)},
      {Value("app-versions"_b), Value::list({})},
      {Value("my-version"_b), Value(my_version_)},
      {Value("oldest-supported"_b), Value(oldest_supported_)},
  });
}

IntroducerClient::~IntroducerClient() = default;

std::shared_ptr<IntroducerClient> IntroducerClient::create(
    std::shared_ptr<platform::rpc::Tub> tub, std::string introducer_furl, std::string nickname,
    std::string my_version, std::string oldest_supported, Sequencer sequencer,
    std::string cache_filepath, platform::clock::Clock& clock) {
  // The constructor is private, so make_shared cannot reach it. The shared_ptr must exist before
  // the next step, which takes a weak pointer from it.
  std::shared_ptr<IntroducerClient> c(new IntroducerClient(
      std::move(tub), std::move(introducer_furl), std::move(nickname), std::move(my_version),
      std::move(oldest_supported), std::move(sequencer), std::move(cache_filepath), clock));
  c->face_ = std::make_shared<SubscriberFace>(c);
  return c;
}

// Works only while a shared_ptr owns the client, because shared_from_this throws otherwise; it can
// therefore not be used in the constructor.
std::shared_ptr<IntroducerClient> IntroducerClient::self() {
  return std::static_pointer_cast<IntroducerClient>(shared_from_this());
}

// Starts two independent activities: the reconnector, which reports each connection to
// got_connection, and a single first_attempt, whose failure brings in the cache. The base class
// goes first because both act only while running() is true.
void IntroducerClient::start_service() {
  Service::start_service();
  // The client owns the reconnector, so a strong pointer in its callback would keep the client
  // alive through itself.
  std::weak_ptr<IntroducerClient> weak = self();
  reconnector_ = tub_->connect_to(introducer_furl_, [weak](RemoteReferencePtr rref) {
    if (auto c = weak.lock(); c && c->running())
      asio::co_spawn(c->clock_.get_executor(), got_connection(c, std::move(rref)),
                     util::log_unhandled);
  });
  asio::co_spawn(clock_.get_executor(), first_attempt(self()), util::log_unhandled);
}

asio::awaitable<void> IntroducerClient::stop_service() {
  // Null if the service was never started. Reconnecting is stopped before the base class is
  // awaited, so that no new attempt begins during the shutdown.
  if (reconnector_) reconnector_->stop_connecting();
  co_await Service::stop_service();
}

// Makes its own request for the reference, apart from the reconnector, because it needs to learn
// of a failure. A success needs no action here, since the reconnector's callback handles the
// connection.
asio::awaitable<void> IntroducerClient::first_attempt(std::shared_ptr<IntroducerClient> self) {
  bool failed = false;
  std::exception_ptr failure;
  try {
    co_await self->tub_->get_reference(self->introducer_furl_);
  } catch (...) {
    failed = true;
    failure = std::current_exception();
  }
  // The service may have been stopped while the attempt was pending; subscribers then get nothing
  // from the cache.
  if (!failed || !self->running()) co_return;
  log_client("Initial Introducer connection failed: perhaps it's down", log::Json::object(),
             log::WEIRD, failure);
  self->load_cache();
}

// Decides whether a new connection can be used and, if so, makes it the current one. Until
// publisher_ is set the client counts as disconnected, so publications made during the version
// query are only recorded, then sent at the end.
asio::awaitable<void> IntroducerClient::got_connection(std::shared_ptr<IntroducerClient> self,
                                                       RemoteReferencePtr rref) {
  try {
    log_client("connected to introducer, getting versions");
    std::optional<Value> version;
    // An introducer that answers get_version with an error is given the default map, which lists
    // only version 1 and so fails the version 2 check below. Other errors, such as a lost
    // connection, go to the outer handler.
    try {
      version = co_await rref->call_remote("get_version");
    } catch (const platform::rpc::Violation&) {
    } catch (const platform::rpc::RemoteException&) {
    }
    if (!version) version = default_introducer_version();
    if (!version->find(Value(to_bytes(INTRODUCER_PROTOCOL_V2))))
      throw InsufficientVersionError("V2", util::version_repr(*version));
  } catch (...) {
    // The connection is left unused but the error is kept for introducer_error(). It is cleared
    // only when a later connection passes the check.
    self->introducer_error_ = std::current_exception();
    log_client("unable to use the introducer", log::Json::object(), log::UNUSUAL,
               self->introducer_error_);
    co_return;
  }
  // Checked again because the service may have stopped during the version query.
  if (!self->running()) co_return;
  self->introducer_error_ = nullptr;
  self->publisher_ = rref;
  // Rounded down to whole seconds: 1700.9 becomes 1700.
  self->since_ = std::floor(self->clock_.now());
  std::weak_ptr<IntroducerClient> weak = self;
  // Identifies this connection to lost_connection, which compares the pointer and never
  // dereferences it. A counted reference would make the remote reference's own callback keep it
  // alive.
  const platform::rpc::RemoteReference* raw = rref.get();
  rref->notify_on_disconnect([weak, raw] {
    if (auto c = weak.lock()) c->lost_connection(raw);
  });
  // publisher_ must be set before these two calls, as both return at once when it is null.
  self->maybe_publish();
  self->maybe_subscribe();
}

void IntroducerClient::lost_connection(const platform::rpc::RemoteReference* rref) {
  // A late notice about an earlier connection must not drop the current one, so only the reference
  // in use counts.
  if (publisher_.get() != rref) return;
  log_client("bummer, we've lost our connection to the introducer");
  publisher_.reset();
  since_ = std::floor(clock_.now());
  // The introducer has to be told of the subscriptions again on the next connection; names left
  // here would make maybe_subscribe skip them.
  subscribed_service_names_.clear();
}

ConnectionStatusPtr IntroducerClient::connection_status() const {
  if (!reconnector_) return ConnectionStatus::unstarted();
  std::optional<double> last_received;
  // Stays empty while disconnected, even if data arrived on an earlier connection.
  if (publisher_) last_received = publisher_->get_data_last_received_at();
  return from_foolscap_reconnector(reconnector_->get_reconnection_info(), last_received,
                                   clock_.now());
}

void IntroducerClient::publish(std::string service_name, JsonValue ann,
                               const crypto::PrivateKey& signing_key) {
  auto [seqnum, nonce] = sequencer_();
  JsonValue full = JsonValue::object();
  full["version"] = 0;
  full["nickname"] = nickname_;
  full["app-versions"] = JsonValue::array();
  full["my-version"] = my_version_;
  full["oldest-supported"] = oldest_supported_;
  full["service-name"] = service_name;
  // Copied after the defaults, so the caller's values win: an ann with its own "nickname" replaces
  // the node's. Sequence number and nonce are set later and cannot be overridden this way.
  for (auto it = ann.begin(); it != ann.end(); ++it) full[it.key()] = it.value();
  outbound_announcements_[service_name] = std::move(full);

  // Every announcement goes out again with the new numbers, so the
  // introducer sees them all as current.
  for (auto& [name, a] : outbound_announcements_) {
    a["seqnum"] = seqnum;
    a["nonce"] = nonce;
    // Every recorded announcement is signed anew with the key of this call, because the new
    // numbers are part of the signed content. If "storage" went out with 7 and a second service is
    // published with 8, both now carry 8.
    published_announcements_[name] = sign_announcement(a, signing_key);
  }
  maybe_publish();
}

// Sends the whole set each time, not just the newest entry. After a reconnect the stored signed
// forms go out as they are, without new sequence numbers.
void IntroducerClient::maybe_publish() {
  if (!publisher_) return;
  for (const auto& [name, signed_ann] : published_announcements_) {
    asio::co_spawn(clock_.get_executor(), send_publish(publisher_, signed_ann.to_value(), canary_),
                   log_failure("failed to publish an announcement to the introducer", log::WEIRD));
  }
}

// The callback is registered first, because process_announcement drops announcements for services
// without subscribers. Those accepted earlier are then delivered from memory, as the introducer's
// repeats would be ignored as duplicates.
void IntroducerClient::subscribe_to(std::string service_name, AnnouncementCallback callback) {
  local_subscribers_[service_name].subscribe(std::move(callback));
  maybe_subscribe();
  for (const Inbound& in : inbound_)
    if (in.service_name == service_name) deliver(in.service_name, in.key_s, in.ann);
}

void IntroducerClient::maybe_subscribe() {
  if (!publisher_) return;
  for (const auto& [name, subscribers] : local_subscribers_) {
    // The insert both tests and marks: a second subscriber to the same service causes no second
    // remote call on this connection. The mark is set before the call completes.
    if (!subscribed_service_names_.insert(name).second) continue;
    asio::co_spawn(clock_.get_executor(),
                   send_subscribe(publisher_, face_, to_bytes(name), subscriber_info_),
                   log_failure("failed to subscribe at the introducer", log::WEIRD));
  }
}

void IntroducerClient::announce_v2(const std::vector<SignedAnnouncement>& announcements) {
  log_client("received %(count)d announcements (v2)", {{"count", announcements.size()}});
  bool stored = false;
  try {
    for (const SignedAnnouncement& s : announcements) {
      std::pair<JsonValue, std::string> verified;
      try {
        verified = verify_announcement(s);
      } catch (const crypto::BadSignature&) {
        log_client("bad signature on inbound announcement from %(key)s",
                   {{"key", std::string(s.key.as_chars().substr(0, 20))}}, log::WEIRD,
                   std::current_exception());
        // One bad signature costs only its own announcement; the rest of the batch is still
        // processed.
        continue;
      }
      if (process_announcement(std::move(verified.first), verified.second)) stored = true;
    }
  } catch (...) {
    // Any other error ends the batch, but what was accepted before it is already in memory and
    // delivered, so the file is brought up to date before the error goes on.
    if (stored) save_cache();
    throw;
  }
  // Once per batch: the file after the call is the same as if it had been
  // written after each announcement.
  if (stored) save_cache();
}

// Applies the replay rule for one verified announcement. There is one slot for each pair of
// service and key, so one server's announcement never displaces another's. A false result means
// nothing changed and the cache needs no write.
bool IntroducerClient::process_announcement(JsonValue ann, const std::string& key_s) {
  std::string service_name = ann["service-name"].get<std::string>();
  auto subs = local_subscribers_.find(service_name);
  if (subs == local_subscribers_.end() || subs->second.size() == 0) {
    log_client("announcement for a service we don't care about [%(service)s]",
               {{"service", service_name}}, log::UNUSUAL);
    return false;
  }
  std::string description = describe_announcement(key_s, ann);
  log::Json fields = {{"service", service_name}, {"description", description}};
  auto index = std::make_pair(service_name, key_s);
  auto found = inbound_index_.find(index);
  if (found != inbound_index_.end()) {
    const JsonValue& old = inbound_[found->second].ann;
    if (announcements_equal(old, ann)) {
      log_client("reannouncement for [%(service)s]:%(description)s, ignoring", fields,
                 log::UNUSUAL);
      return false;
    }
    // With 5 stored, a different announcement numbered 6 replaces it, while 5, 4 or one without an
    // integer number is refused. A stored announcement without any seqnum is replaced by whatever
    // differs from it.
    if (old.contains("seqnum")) {
      if (!has_integer_seqnum(ann)) {
        log_client("not replacing old announcement, no valid seqnum: %(description)s", fields,
                   log::NOISY);
        return false;
      }
      if (has_integer_seqnum(old) && !seqnum_greater(ann, old)) {
        fields["new"] = seqnum_text(ann);
        fields["old"] = seqnum_text(old);
        log_client(
            "not replacing old announcement, new seqnum is too old (%(new)s <= %(old)s) "
            "(replay attack?): %(description)s",
            fields, log::UNUSUAL);
        return false;
      }
    }
    log_client("replacing old announcement: %(description)s", fields, log::NOISY);
    // Replaced in place, so the positions in inbound_index_ stay valid. The empty cache_text makes
    // save_cache dump the new content instead of reusing the old text.
    inbound_[found->second] = Inbound{service_name, key_s, std::move(ann), clock_.now(), {}};
    deliver(service_name, key_s, inbound_[found->second].ann);
  } else {
    log_client("new announcement[%(service)s]: %(description)s", fields, log::NOISY);
    // The size before the append is the position the new entry will take: 0 for the first, 1 for
    // the second.
    inbound_index_.emplace(index, inbound_.size());
    inbound_.push_back(Inbound{service_name, key_s, std::move(ann), clock_.now(), {}});
    deliver(service_name, key_s, inbound_.back().ann);
  }
  return true;
}

void IntroducerClient::deliver(const std::string& service_name, const std::string& key_s,
                               const JsonValue& ann) {
  auto subs = local_subscribers_.find(service_name);
  if (subs == local_subscribers_.end()) return;
  // Copies: a subscriber may cause the stored announcement to change.
  Bytes key(key_s);
  JsonValue copy = ann;
  subs->second.notify(key, copy);
}

void IntroducerClient::save_cache() const {
  try {
    // A YAML list of maps is its one-entry lists' texts joined.
    std::string text;
    for (const Inbound& in : inbound_) {
      // Only entries that are new or replaced since the last write are dumped; the text is kept in
      // a mutable member because this method is const.
      if (in.cache_text.empty()) {
        JsonValue entry = JsonValue::object();
        entry["ann"] = in.ann;
        entry["key_s"] = in.key_s;
        JsonValue one = JsonValue::array();
        one.push_back(std::move(entry));
        in.cache_text = util::safe_dump(one);
      }
      text += in.cache_text;
    }
    util::write_atomically(cache_filepath_, Bytes(std::move(text)), "b");
  } catch (...) {
    // A failed write is logged and not passed on, so the announcements in memory stay in use
    // without a cache file.
    log_client("unable to write the announcement cache %(path)s", {{"path", cache_filepath_}},
               log::WEIRD, std::current_exception());
  }
}

std::vector<CachedAnnouncement> read_announcement_cache(const std::string& path) {
  std::vector<CachedAnnouncement> found;
  JsonValue servers;
  try {
    servers = util::safe_load_file(path);
  } catch (const OSError&) {
    // A file that cannot be read is expected before the first save, so it is not logged.
    return found;
  } catch (const std::exception&) {
    log_client("ignoring the announcement cache %(path)s: it is not YAML", {{"path", path}},
               log::WEIRD);
    return found;
  }
  if (!servers.is_array()) {
    log_client("ignoring the announcement cache %(path)s: not a list", {{"path", path}},
               log::WEIRD);
    return found;
  }
  log_client("Using server data from cache", log::Json::object(), log::UNUSUAL);
  for (const JsonValue& entry : servers) {
    if (!entry.is_object()) {
      log_client("skipping an entry of the announcement cache: not a dict", log::Json::object(),
                 log::WEIRD);
      continue;
    }
    auto ann = entry.find("ann");
    auto key = entry.find("key_s");
    // The order matters: each iterator is compared with end() before it is dereferenced, and
    // "service-name" is looked up only once ann is known to be an object.
    if (ann == entry.end() || !ann->is_object() || key == entry.end() || !key->is_string() ||
        !ann->contains("service-name") || !(*ann)["service-name"].is_string()) {
      log_client("skipping an entry of the announcement cache: not an announcement",
                 log::Json::object(), log::WEIRD);
      continue;
    }
    found.push_back({(*ann)["service-name"].get<std::string>(), key->get<std::string>(), *ann});
  }
  return found;
}

// Delivers straight to the current subscribers without filling inbound_. Cached entries therefore
// take no part in the seqnum comparison, and a live announcement counts as new.
void IntroducerClient::load_cache() {
  for (const CachedAnnouncement& c : read_announcement_cache(cache_filepath_))
    deliver(c.service_name, c.key_s, c.ann);
}

std::pair<int64_t, std::string> sequencer(const Config& config) {
  std::optional<Bytes> stored = config.get_config_from_file("announcement-seqnum");
  int64_t seqnum = 0;
  if (stored && !stored->empty()) {
    std::string_view text = stored->as_chars();
    size_t used = 0;
    try {
      seqnum = std::stoll(std::string(text), &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // The number must use up the whole text: "12x" stops after 2 of 3 characters and is refused.
    // Text that does not parse or overflows leaves used at 0, which also fails, so numbering never
    // silently restarts at 1.
    if (used != text.size()) throw ValueError("announcement-seqnum holds no number: " + repr(text));
  }
  seqnum += 1;
  // Written before the number is returned, so that a failed write throws and no unrecorded number
  // is used. A stored 41 gives 42.
  config.write_config_file("announcement-seqnum", std::to_string(seqnum) + "\n");
  std::string nonce(util::b2a(random_bytes(32)).as_chars());
  return {seqnum, nonce};
}

std::vector<std::shared_ptr<IntroducerClient>> create_introducer_clients(
    const Config& config, std::shared_ptr<platform::rpc::Tub> main_tub,
    platform::clock::Clock& clock) {
  // The sequencer outlives this call, so it holds its own copy of the configuration, shared by all
  // clients. They also share one counter: publishing through two introducers might use 42 for the
  // first and 43 for the second.
  auto shared_config = std::make_shared<const Config>(config);
  Sequencer seq = [shared_config] { return sequencer(*shared_config); };
  std::vector<std::shared_ptr<IntroducerClient>> clients;
  for (const IntroducerConfig& ic : config.get_introducer_configuration()) {
    clients.push_back(IntroducerClient::create(main_tub, ic.furl, config.nickname(),
                                               version_string(), "1.0.0", seq, ic.cache_path,
                                               clock));
  }
  return clients;
}

}  // namespace orvanta::introducer
