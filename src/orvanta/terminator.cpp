#include "orvanta/terminator.h"

#include <algorithm>

#include "orvanta/util/log.h"

namespace orvanta {

void Terminator::add(std::weak_ptr<const void> object, std::function<void()> stop) {
  // Objects come and go for the node's whole life: forget the dead ones
  // whenever the list has doubled since the last sweep.
  if (entries_.size() >= 2 * swept_size_ + 16) {
    std::erase_if(entries_, [](const Entry& e) { return e.object.expired(); });
    swept_size_ = entries_.size();
  }
  entries_.push_back({std::move(object), std::move(stop)});
}

size_t Terminator::live_count() const {
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                           [](const Entry& e) { return !e.object.expired(); }));
}

boost::asio::awaitable<void> Terminator::stop_service() {
  std::vector<Entry> entries = std::move(entries_);
  entries_.clear();
  swept_size_ = 0;
  for (const Entry& e : entries) {
    try {
      e.stop();
    } catch (...) {
      log::err(std::current_exception(), "Terminator: stop() failed");
    }
  }
  co_await Service::stop_service();
}

}  // namespace orvanta
