// Frees suspended handlers that live outside Asio's own services when their
// loop is torn down.
//
// Asio destroys the pending handlers of its timers and sockets when the
// io_context shuts down, which frees the coroutines waiting on them. A
// handler that our own code stores (a sleep on the manual clock, a waiter of
// a OneShot) is not reachable from there, and since the waiting coroutine
// usually owns the object that stores its handler, the pair would leak. Such
// code enrols each stored handler; at shutdown the registry calls
// `on_shutdown`, which must destroy the handler without running it.
//
//   struct Waiter {
//     any_completion_handler<void(error_code)> handler;
//     WaitEnrolment enrolment{ex, [this] { drop(this); }};
//   };
//
// The enrolment ends when it is destroyed (normally when the handler is run
// or posted). on_shutdown may destroy the enrolment itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>

namespace platform::clock {

class WaitRegistry;

class WaitEnrolment {
 public:
  WaitEnrolment(const boost::asio::any_io_executor& ex, std::function<void()> on_shutdown);
  ~WaitEnrolment();
  WaitEnrolment(const WaitEnrolment&) = delete;
  WaitEnrolment& operator=(const WaitEnrolment&) = delete;

 private:
  friend class WaitRegistry;
  WaitRegistry* registry_ = nullptr;
  std::function<void()> on_shutdown_;
};

}  // namespace platform::clock
