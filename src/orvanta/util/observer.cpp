/*
 * Builds the texts ObserverList needs when a subscriber throws or an unknown id is unsubscribed,
 * naming the observer's id.
 */
#include "orvanta/util/observer.h"

#include <fmt/format.h>

namespace orvanta::util::detail {

std::string notifying_context(SubscriptionId id) {
  return fmt::format("While notifying <observer {}>", id);
}

void throw_unknown_subscription(SubscriptionId id) {
  throw ValueError(fmt::format("observer {} is not subscribed", id));
}

}  // namespace orvanta::util::detail
