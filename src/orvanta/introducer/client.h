// The node side of one introducer: publishes this node's signed
// announcements there, subscribes to the services the node uses, accepts
// the announcements the introducer relays (with the replay rule) and keeps
// them in a cache file that serves subscribers while the introducer cannot
// be reached.
//
//   auto ic = IntroducerClient::create(tub, furl, nickname, version_string(), "1.0.0",
//                                      sequencer, cache_path, clock);
//   ic->subscribe_to("storage", on_storage_announcement);
//   ic->publish("storage", ann, node_key);
//   ic->set_service_parent(node);
//
// Publications and subscriptions made while disconnected are sent at the
// next connection; after every reconnection all of them are sent again.
// Log messages name announcements by service, server id and sequence
// number, never by their contents, and never show the introducer's URL.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/crypto/key.h"
#include "orvanta/introducer/common.h"
#include "orvanta/introducer/interfaces.h"
#include "orvanta/util/observer.h"
#include "platform/rpc/remote_reference.h"
#include "platform/service/service.h"

namespace platform::clock {
class Clock;
}
namespace platform::rpc {
class Tub;
class Reconnector;
class Referenceable;
}  // namespace platform::rpc

namespace orvanta {
class Config;
}

namespace orvanta::introducer {

// Gives the (sequence number, nonce) of the next publication.
using Sequencer = std::function<std::pair<int64_t, std::string>()>;

class IntroducerClient : public platform::service::Service, public IIntroducerClient {
 public:
  // `tub` is the node's main endpoint (it need not run yet); `clock` is the
  // one the tub runs on.
  static std::shared_ptr<IntroducerClient> create(std::shared_ptr<platform::rpc::Tub> tub,
                                                  std::string introducer_furl, std::string nickname,
                                                  std::string my_version,
                                                  std::string oldest_supported, Sequencer sequencer,
                                                  std::string cache_filepath,
                                                  platform::clock::Clock& clock);
  ~IntroducerClient() override;

  void publish(std::string service_name, JsonValue ann,
               const crypto::PrivateKey& signing_key) override;
  void subscribe_to(std::string service_name, AnnouncementCallback callback) override;
  bool connected_to_introducer() const override { return publisher_ != nullptr; }
  // From the reconnector and the time data last arrived from the
  // introducer; "unstarted" before the service starts.
  ConnectionStatusPtr connection_status() const override;
  // The time of the last connection or disconnection, in whole seconds.
  std::optional<double> get_since() const { return since_; }
  // What kept the last connection from being used (an introducer without
  // version 2, for one), or null.
  std::exception_ptr introducer_error() const { return introducer_error_; }

  // The remote operation announce_v2: verifies and processes a batch. A
  // triple with a bad signature is logged and skipped; one whose key or
  // signature text is missing or malformed ends the batch with that error
  // (what was accepted before it stays accepted).
  void announce_v2(const std::vector<SignedAnnouncement>& announcements);

  // The subscriber object that the introducer calls.
  std::shared_ptr<platform::rpc::Referenceable> subscriber_object() const { return face_; }

  void start_service() override;
  boost::asio::awaitable<void> stop_service() override;

 private:
  struct Inbound {
    std::string service_name;
    std::string key_s;
    JsonValue ann;
    double when = 0;
    // This entry's text in the cache file, made at its first write: each
    // write then joins the entries' texts instead of dumping them all anew.
    mutable std::string cache_text;
  };
  using Subscribers = util::ObserverList<const Bytes&, const JsonValue&>;

  IntroducerClient(std::shared_ptr<platform::rpc::Tub> tub, std::string introducer_furl,
                   std::string nickname, std::string my_version, std::string oldest_supported,
                   Sequencer sequencer, std::string cache_filepath, platform::clock::Clock& clock);
  std::shared_ptr<IntroducerClient> self();

  static boost::asio::awaitable<void> first_attempt(std::shared_ptr<IntroducerClient> self);
  static boost::asio::awaitable<void> got_connection(std::shared_ptr<IntroducerClient> self,
                                                     platform::rpc::RemoteReferencePtr rref);
  void lost_connection(const platform::rpc::RemoteReference* rref);
  void maybe_publish();
  void maybe_subscribe();
  // Whether the announcement was stored.
  bool process_announcement(JsonValue ann, const std::string& key_s);
  void deliver(const std::string& service_name, const std::string& key_s, const JsonValue& ann);
  void load_cache();
  void save_cache() const;

  std::shared_ptr<platform::rpc::Tub> tub_;
  std::string introducer_furl_;
  std::string nickname_;
  std::string my_version_;
  std::string oldest_supported_;
  Sequencer sequencer_;
  std::string cache_filepath_;
  platform::clock::Clock& clock_;
  platform::rpc::Value subscriber_info_;

  std::shared_ptr<platform::rpc::Referenceable> face_;
  std::shared_ptr<platform::rpc::Referenceable> canary_;
  std::shared_ptr<platform::rpc::Reconnector> reconnector_;
  platform::rpc::RemoteReferencePtr publisher_;
  std::optional<double> since_;
  std::exception_ptr introducer_error_;

  // By service name.
  std::map<std::string, JsonValue> outbound_announcements_;
  std::map<std::string, SignedAnnouncement> published_announcements_;
  std::map<std::string, Subscribers> local_subscribers_;
  // The services subscribed on the current connection.
  std::set<std::string> subscribed_service_names_;
  // In the order first stored; the index maps (service, key) to a position.
  std::vector<Inbound> inbound_;
  std::map<std::pair<std::string, std::string>, size_t> inbound_index_;
};

// One usable entry of the announcement cache file.
struct CachedAnnouncement {
  std::string service_name;
  std::string key_s;
  JsonValue ann;
};

// The usable entries of the announcement cache file at `path`, in file
// order. A missing or unreadable file gives none; a file that is not YAML
// or not a list, and each entry that is not an announcement, is logged and
// skipped.
std::vector<CachedAnnouncement> read_announcement_cache(const std::string& path);

// The next (sequence number, nonce) of this node's announcements: the
// number in the node directory's "announcement-seqnum" (missing or empty
// counts as 0) plus one, written back; the nonce is the base32 of 32 fresh
// random bytes.
std::pair<int64_t, std::string> sequencer(const Config& config);

// One client per configured introducer, in configuration order, each with
// the node's nickname, its version string, the oldest supported version
// "1.0.0", the sequencer over `config` and the introducer's cache path.
std::vector<std::shared_ptr<IntroducerClient>> create_introducer_clients(
    const Config& config, std::shared_ptr<platform::rpc::Tub> main_tub,
    platform::clock::Clock& clock);

}  // namespace orvanta::introducer
