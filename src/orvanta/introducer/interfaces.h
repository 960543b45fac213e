// The introducer protocol (version 2): its two remote interfaces, the
// protocol identifiers of its version maps, and the contract of the node
// side of one introducer.
//
//   client->subscribe_to("storage", [](const Bytes& key, const JsonValue& ann) { ... });
//   client->publish("storage", ann, node_private_key);
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "orvanta/base.h"
#include "orvanta/interfaces_storage.h"

namespace platform::rpc {
class RemoteInterface;
}

namespace orvanta::crypto {
class PrivateKey;
}

namespace orvanta::introducer {

// Keys of the introducer's version map naming the protocol versions it
// speaks; clients need version 2.
inline constexpr std::string_view INTRODUCER_PROTOCOL_V1 =
    "https://protocols.quarn-vesk.org/introducer/v1";
inline constexpr std::string_view INTRODUCER_PROTOCOL_V2 =
    "https://protocols.quarn-vesk.org/introducer/v2";

// Served by the introducer: get_version, publish_v2 (signed triple, canary),
// subscribe_v2 (subscriber, service name bytes, subscriber information).
const platform::rpc::RemoteInterface& RIIntroducerPublisherAndSubscriberService_v2();
// Served by each subscribing client: announce_v2 (a set of signed triples).
const platform::rpc::RemoteInterface& RIIntroducerSubscriberClient_v2();

// The node side of one introducer.
class IIntroducerClient {
 public:
  // Called with the announcer's key text (as bytes) and the announcement,
  // for each new or changed announcement of the subscribed service;
  // duplicates are possible. Extra arguments travel in the callable.
  using AnnouncementCallback = std::function<void(const Bytes& key, const JsonValue& ann)>;

  virtual ~IIntroducerClient() = default;

  // Announces `service_name` with the fields of `ann` (added after, and
  // overriding, the standard ones), signed with `signing_key`; re-signs
  // every other announcement of this client with the new sequence number.
  virtual void publish(std::string service_name, JsonValue ann,
                       const crypto::PrivateKey& signing_key) = 0;
  virtual void subscribe_to(std::string service_name, AnnouncementCallback callback) = 0;
  virtual bool connected_to_introducer() const = 0;
  virtual ConnectionStatusPtr connection_status() const = 0;
};

}  // namespace orvanta::introducer
