/*
 * Balances descriptor allocations against releases and calls an optional collector once the
 * balance passes the limit.
 */
#include "orvanta/util/gcutil.h"

#include <utility>

namespace orvanta::util {

FileDescriptorResource::FileDescriptorResource(std::function<void()> collector)
    : collector_(std::move(collector)) {}

void FileDescriptorResource::allocate() {
  ++count_;
  if (count_ > THRESHOLD) {
    if (collector_) collector_();
    // The reset follows the collector, so releases the collector makes cannot leave the count off
    // zero.
    count_ = 0;
  }
}

void FileDescriptorResource::release() {
  if (count_ > 0) --count_;
}

void FileDescriptorResource::set_collector(std::function<void()> collector) {
  collector_ = std::move(collector);
}

FileDescriptorResource& fileDescriptorResource() {
  static FileDescriptorResource tracker;
  return tracker;
}

}  // namespace orvanta::util
