// A time-out that moves with activity, on the clock: it fires once
// `seconds` have passed since it was armed or last touched, unless it was
// disarmed first. Re-arming is cheap (one pending clock call serves many
// arms), so it can guard every read and write of a stream.
#pragma once

#include <functional>

#include "platform/clock/clock.h"

namespace platform::web {

class Watchdog {
 public:
  Watchdog(clock::Clock& clock, std::function<void()> on_expire);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Fires `seconds` from now unless touched, re-armed or disarmed.
  void arm(double seconds);
  // Moves the deadline to `seconds` (as last armed) from now.
  void touch();
  // Keeps it from firing until armed again.
  void disarm() { armed_ = false; }
  // Disarms and releases the pending clock call.
  void stop();
  bool armed() const { return armed_; }

 private:
  void schedule();
  void expired();

  clock::Clock& clock_;
  std::function<void()> on_expire_;
  bool armed_ = false;
  double timeout_ = 0;
  double deadline_ = 0;
  clock::DelayedCall call_;
};

}  // namespace platform::web
