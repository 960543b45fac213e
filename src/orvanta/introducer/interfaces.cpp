#include "orvanta/introducer/interfaces.h"

#include "platform/rpc/schema.h"

namespace orvanta::introducer {

namespace {

namespace s = platform::rpc::schema;
using platform::rpc::Constraint;

const char kSuffix[] = ".protocols.quarn-vesk.org";

// A signature or key text is about a hundred bytes; anything much longer is
// refused before it is looked at.
constexpr size_t kMaxKeyText = 1000;
// One announce_v2 call carries every stored announcement of a service, one
// per server of the grid.
constexpr size_t kMaxAnnouncementsPerCall = 100000;
constexpr size_t kMaxServiceName = 1000;

Constraint SignedAnnouncementConstraint() {
  return s::TupleOf({s::Bytes(), s::Bytes(0, kMaxKeyText), s::Bytes(0, kMaxKeyText)});
}

}  // namespace

const platform::rpc::RemoteInterface& RIIntroducerSubscriberClient_v2() {
  static const platform::rpc::RemoteInterface& i = platform::rpc::register_interface(
      std::string("RIIntroducerSubscriberClient_v2") + kSuffix,
      {
          {"announce_v2",
           {{"announcements", s::SetOf(SignedAnnouncementConstraint(), kMaxAnnouncementsPerCall)}},
           s::Nothing()},
      });
  return i;
}

const platform::rpc::RemoteInterface& RIIntroducerPublisherAndSubscriberService_v2() {
  static const platform::rpc::RemoteInterface& i = platform::rpc::register_interface(
      std::string("RIIntroducerPublisherAndSubscriberService_v2") + kSuffix,
      {
          {"get_version", {}, s::DictOf(s::Bytes(), s::Any())},
          {"publish_v2",
           {{"announcement", SignedAnnouncementConstraint()}, {"canary", s::RemoteInterfaceRef()}},
           s::Nothing()},
          {"subscribe_v2",
           {{"subscriber", s::RemoteInterfaceRef(RIIntroducerSubscriberClient_v2().name())},
            {"service_name", s::Bytes(0, kMaxServiceName)},
            {"subscriber_info", s::DictOf(s::Bytes(), s::Any())}},
           s::Nothing()},
      });
  return i;
}

}  // namespace orvanta::introducer
