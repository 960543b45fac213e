// The root of an introducer node's gateway: what the introducer holds
// (announcements and subscribers), as HTML and JSON.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/web/common.h"

namespace orvanta::introducer {
class IntroducerService;
struct AnnouncementDescriptor;
struct SubscriberDescriptor;
}  // namespace orvanta::introducer

namespace orvanta::web {

// {"subscription_summary": {service: subscribers},
//  "announcement_summary": {service: announcements}}.
JsonValue introducer_json(const std::vector<introducer::AnnouncementDescriptor>& announcements,
                          const std::vector<introducer::SubscriberDescriptor>& subscribers);

// What the page shows, read anew per request.
struct IntroducerView {
  std::function<std::vector<introducer::AnnouncementDescriptor>()> announcements;
  std::function<std::vector<introducer::SubscriberDescriptor>()> subscribers;
};
IntroducerView view_of(std::shared_ptr<introducer::IntroducerService> service);

// The introducer's root over `view`; `nodeid` is the node's id in
// base32 and `now` gives seconds since the epoch. The packaged static
// files are its children.
std::shared_ptr<Resource> make_introducer_root(IntroducerView view, std::string nodeid,
                                               std::function<double()> now);

}  // namespace orvanta::web
