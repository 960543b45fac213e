// The monitor of a long operation: progress through a status value that the
// operation replaces as its result grows, cancellation through a flag that
// the operation checks between steps, and the final outcome for any number
// of waiters. The web gateway keeps monitors under operation handles so that
// clients can poll partial results. Loop thread only.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <optional>

#include "orvanta/base.h"
#include "orvanta/interfaces.h"
#include "orvanta/util/deferredutil.h"

namespace orvanta {

// Raised by an operation that notices its monitor was cancelled.
PLATFORM_ERROR(OperationCancelledError, Error, "orvanta.monitor.OperationCancelledError");

// A status or outcome is any value; a failure is a std::exception_ptr held
// in the std::any.
class Monitor : public IMonitor {
 public:
  bool is_cancelled() const override { return cancelled_; }
  // Throws OperationCancelledError once cancel() has been called.
  void raise_if_cancelled() const override;
  void set_status(std::any status) override { status_ = std::move(status); }
  // The latest status; the final value or failure once finished.
  std::any get_status() const override { return status_; }
  // Records the outcome as the status, marks the monitor finished, delivers
  // the outcome to every when_done() waiter (a failure is thrown there) and
  // returns it unchanged. A second finish is an AssertionError and changes
  // nothing.
  std::any finish(std::any outcome) override;
  bool is_finished() const override { return finished_; }
  // The final value, or throws the final failure; a waiter that comes after
  // the finish gets it on the next turn.
  boost::asio::awaitable<std::any> when_done() override;
  // Only sets the flag: running work is not interrupted.
  void cancel() override { cancelled_ = true; }

  // The storage index where a deep traversal started, when it has one.
  std::optional<StorageIndex> origin_si;

 private:
  bool cancelled_ = false;
  bool finished_ = false;
  std::any status_;
  util::OneShot<std::any> done_;
};

}  // namespace orvanta
