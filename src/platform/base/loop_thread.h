// Checked threading: objects that may only be used from the event-loop
// thread hold a LoopThreadCheck and assert it at their entry points.
//
//   class StorageServer { platform::LoopThreadCheck loop_check_; ... };
//   void StorageServer::add_lease(...) { PLATFORM_ASSERT_LOOP_THREAD(loop_check_); ... }
//
// The check binds to the first thread that asserts it (objects are often
// made before the loop runs, on the same thread). In builds without NDEBUG
// (the test build) a call from another thread prints both thread ids and
// aborts; release builds compile the check away.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

namespace platform {

class LoopThreadCheck {
 public:
  // Binds on first use; later calls must come from the bound thread.
  void check(const char* where) const {
#ifndef NDEBUG
    std::thread::id self = std::this_thread::get_id();
    if (owner_ == std::thread::id{}) {
      owner_ = self;
      return;
    }
    if (owner_ != self) {
      std::fprintf(stderr, "%s called off its loop thread (bound to %zu, called from %zu)\n", where,
                   std::hash<std::thread::id>{}(owner_), std::hash<std::thread::id>{}(self));
      std::abort();
    }
#else
    (void)where;
#endif
  }
  // For objects handed from one loop to another (tests that build on one
  // thread and run on another).
  void rebind() { owner_ = std::thread::id{}; }

 private:
  mutable std::thread::id owner_{};
};

}  // namespace platform

#define PLATFORM_ASSERT_LOOP_THREAD(loop_check) (loop_check).check(__func__)
