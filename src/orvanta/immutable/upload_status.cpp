/*
 * Creates upload status records, numbering them from one process-wide counter, and sets their
 * progress values after a range check.
 */
#include "orvanta/immutable/upload_status.h"

#include <fmt/format.h>

#include <chrono>

namespace orvanta::immutable {

namespace {
// Atomic, so records created on different threads get different numbers.
std::atomic<int> next_counter{0};

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

UploadStatus::UploadStatus() : UploadStatus(wall_now()) {}

UploadStatus::UploadStatus(double started) : counter_(next_counter++), started_(started) {}

void UploadStatus::set_progress(int which, double value) {
  // Checked before the cast, which would turn -1 into a huge index.
  if (which < 0 || which > 2) throw AssertionError(fmt::format("no progress number {}", which));
  progress_[static_cast<size_t>(which)] = value;
}

}  // namespace orvanta::immutable
