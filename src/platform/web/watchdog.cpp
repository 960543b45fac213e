#include "platform/web/watchdog.h"

#include <utility>

namespace platform::web {

Watchdog::Watchdog(clock::Clock& clock, std::function<void()> on_expire)
    : clock_(clock), on_expire_(std::move(on_expire)) {}

Watchdog::~Watchdog() { stop(); }

void Watchdog::arm(double seconds) {
  armed_ = true;
  timeout_ = seconds;
  deadline_ = clock_.now() + seconds;
  // A pending call due no later than the new deadline finds it when it runs.
  if (call_.active() && call_.time() <= deadline_) return;
  call_.cancel();
  schedule();
}

void Watchdog::touch() {
  if (armed_) deadline_ = clock_.now() + timeout_;
}

void Watchdog::stop() {
  armed_ = false;
  call_.cancel();
}

void Watchdog::schedule() {
  call_ = clock_.call_later(deadline_ - clock_.now(), [this] { expired(); });
}

void Watchdog::expired() {
  if (!armed_) return;
  // The clock runs a call at its due time; allow for rounding of the delay.
  if (clock_.now() + 1e-6 < deadline_) {
    schedule();
    return;
  }
  armed_ = false;
  on_expire_();
}

}  // namespace platform::web
