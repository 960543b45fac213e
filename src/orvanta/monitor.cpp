#include "orvanta/monitor.h"

namespace orvanta {

void Monitor::raise_if_cancelled() const {
  if (cancelled_) throw OperationCancelledError("operation cancelled");
}

std::any Monitor::finish(std::any outcome) {
  // Fired first: a second finish is refused before anything changes.
  if (const auto* failure = std::any_cast<std::exception_ptr>(&outcome)) {
    done_.fire_error(*failure);
  } else {
    done_.fire(outcome);
  }
  finished_ = true;
  status_ = outcome;
  return outcome;
}

boost::asio::awaitable<std::any> Monitor::when_done() { return done_.when_fired(); }

}  // namespace orvanta
