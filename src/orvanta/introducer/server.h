// The introducer's relay: keeps the latest signed announcement of every
// (service, announcer) pair and forwards announcements to the clients that
// subscribed to their service.
//
//   auto service = IntroducerService::create(clock);
//   service->set_service_parent(node);
//   std::string furl = tub->register_reference(service->remote_object(), std::nullopt,
//                                              private_dir / "introducer.furl");
//
// Its tables live in memory only: after a restart announcers publish again
// (their clients re-send on every new connection) and subscribers subscribe
// again. Announcements are never dropped, not even when their announcer
// disconnects.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/introducer/common.h"
#include "platform/rpc/remote_reference.h"
#include "platform/rpc/value.h"
#include "platform/service/service.h"

namespace platform::clock {
class Clock;
}
namespace platform::rpc {
class Referenceable;
}

namespace orvanta::introducer {

// One stored announcement, for the introducer's page.
struct AnnouncementDescriptor {
  double when = 0;                            // time accepted
  std::pair<std::string, std::string> index;  // (service name, key)
  platform::rpc::RemoteReferencePtr canary;
  JsonValue announcement;
  std::string service_name;
  std::string version;   // "my-version", or ""
  std::string nickname;  // "nickname", or ""
  std::string serverid;  // the key
  // The location hints of "anonymous-storage-FURL", or none.
  std::vector<std::string> connection_hints;
};

// One subscription, for the introducer's page.
struct SubscriberDescriptor {
  std::string service_name;
  double when = 0;       // time subscribed
  std::string nickname;  // "nickname" of the subscriber information, or "?"
  std::string version;   // "my-version", or "?"
  // "app-versions", or an empty map.
  platform::rpc::Value app_versions;
  // "host:port" for an IPv4 peer, else the address's text form.
  std::string remote_address;
  std::string tubid;  // or "?"
};

class IntroducerService : public platform::service::Service {
 public:
  // `my_version` is the node's version string.
  static std::shared_ptr<IntroducerService> create(platform::clock::Clock& clock,
                                                   std::string my_version);
  ~IntroducerService() override;

  // The object to register with the node's endpoint.
  std::shared_ptr<platform::rpc::Referenceable> remote_object() const { return face_; }

  // The remote operations.
  platform::rpc::Value get_version() const;
  // Verifies and stores the announcement and forwards it to the service's
  // subscribers (without waiting for them). Verification failures are
  // logged and thrown back to the publisher.
  void publish_v2(const SignedAnnouncement& announcement, platform::rpc::RemoteReferencePtr canary);
  // Records the subscription and sends it every stored announcement of the
  // service in one call; completes when that call does.
  boost::asio::awaitable<void> subscribe_v2(platform::rpc::RemoteReferencePtr subscriber,
                                            Bytes service_name, platform::rpc::Value info);

  std::vector<AnnouncementDescriptor> get_announcements() const;
  std::vector<SubscriberDescriptor> get_subscribers() const;

 private:
  struct Stored {
    SignedAnnouncement triple;
    platform::rpc::RemoteReferencePtr canary;
    JsonValue ann;
    double when = 0;
  };
  struct Subscription {
    platform::rpc::RemoteReferencePtr subscriber;
    std::map<std::string, platform::rpc::Value> info;
    double when = 0;
  };
  using Index = std::pair<std::string, std::string>;
  // Keyed by the subscriber's reference: the same remote object gives the
  // same reference for as long as its connection lives.
  using Subscribers = std::map<const platform::rpc::RemoteReference*, Subscription>;

  IntroducerService(platform::clock::Clock& clock, std::string my_version);
  void forget_subscriber(const std::string& service_name,
                         const platform::rpc::RemoteReference* subscriber);

  platform::clock::Clock& clock_;
  std::string my_version_;
  std::shared_ptr<platform::rpc::Referenceable> face_;
  std::map<Index, Stored> announcements_;
  std::map<std::string, Subscribers> subscribers_;
};

}  // namespace orvanta::introducer
