// Stops what the client node's long-lived helpers started (download engines
// and the like) when the node stops, without keeping any of them alive.
//
//   terminator->register_object(engine);   // a shared_ptr to anything with stop()
//   ...                                     // node stop: engine->stop() if still alive
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "platform/service/service.h"

namespace orvanta {

class Terminator : public platform::service::Service {
 public:
  // Remembers `object` weakly; its stop() runs when the terminator stops,
  // if the object is still alive then.
  template <typename T>
  void register_object(const std::shared_ptr<T>& object) {
    std::weak_ptr<T> weak = object;
    add(weak, [weak] {
      if (auto alive = weak.lock()) alive->stop();
    });
  }

  // Calls stop() on every registered object still alive, in registration
  // order, then stops. A failing stop() is logged and does not keep the
  // others from stopping.
  boost::asio::awaitable<void> stop_service() override;

  // How many registered objects are still alive, and how many registrations
  // are kept (the dead ones are forgotten from time to time).
  size_t live_count() const;
  size_t kept_count() const { return entries_.size(); }

 private:
  struct Entry {
    std::weak_ptr<const void> object;
    std::function<void()> stop;
  };
  void add(std::weak_ptr<const void> object, std::function<void()> stop);

  std::vector<Entry> entries_;
  size_t swept_size_ = 0;
};

}  // namespace orvanta
