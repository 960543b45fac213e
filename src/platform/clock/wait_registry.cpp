/*
 * Keeps a set of live enrolments for each execution context and calls their callbacks when the
 * context shuts down. An enrolment joins the set in its constructor and leaves it in its
 * destructor; registry_ is non-null only while it is in the set.
 */
#include "platform/clock/wait_registry.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <mutex>
#include <unordered_set>

namespace platform::clock {

namespace asio = boost::asio;

// One per execution context, created at the first enrolment.
class WaitRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx) : service(ctx) {}

  void add(WaitEnrolment* e) {
    std::lock_guard lock(mu_);
    // A late enrolment keeps a null registry_, so the loop in shutdown() can come to an end and
    // the enrolment's destructor does not call back into the registry.
    if (shut_down_) return;
    e->registry_ = this;
    enrolled_.insert(e);
  }

  void remove(WaitEnrolment* e) {
    std::lock_guard lock(mu_);
    enrolled_.erase(e);
    e->registry_ = nullptr;
  }

 private:
  void shutdown() override {
    // One at a time: dropping a handler destroys coroutine frames, which may
    // end or add other enrolments.
    for (;;) {
      std::function<void()> drop;
      {
        std::lock_guard lock(mu_);
        shut_down_ = true;
        if (enrolled_.empty()) return;
        WaitEnrolment* e = *enrolled_.begin();
        enrolled_.erase(enrolled_.begin());
        e->registry_ = nullptr;
        // Moved out because the callback may destroy the enrolment that owns it. It runs after the
        // lock is released, since destructors it triggers call remove(), which takes the same
        // mutex.
        drop = std::move(e->on_shutdown_);
      }
      if (drop) drop();
    }
  }

  std::mutex mu_;
  bool shut_down_ = false;
  std::unordered_set<WaitEnrolment*> enrolled_;
};

asio::execution_context::id WaitRegistry::id;

WaitEnrolment::WaitEnrolment(const asio::any_io_executor& ex, std::function<void()> on_shutdown)
    : on_shutdown_(std::move(on_shutdown)) {
  auto& ctx = asio::query(ex, asio::execution::context);
  asio::use_service<WaitRegistry>(ctx).add(this);
}

WaitEnrolment::~WaitEnrolment() {
  if (registry_ != nullptr) registry_->remove(this);
}

}  // namespace platform::clock
