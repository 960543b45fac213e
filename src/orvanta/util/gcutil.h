// Accounting of raw file descriptors that the listener code opens and
// closes itself. Descriptors owned by objects close when those objects are
// destroyed; the tracker runs a full clean-up of released resources (the
// installed collector) once more than THRESHOLD descriptors have been
// allocated beyond those released, so none lingers in objects that were
// released but not yet torn down.
#pragma once

#include <functional>

namespace orvanta::util {

class FileDescriptorResource {
 public:
  static constexpr int THRESHOLD = 25;

  explicit FileDescriptorResource(std::function<void()> collector = {});

  // Counts one; past THRESHOLD, runs the collector and resets the count to 0.
  void allocate();
  // Counts one down, not below 0.
  void release();

  int count() const { return count_; }
  // The clean-up run past the threshold (none by default).
  void set_collector(std::function<void()> collector);

 private:
  int count_ = 0;
  std::function<void()> collector_;
};

// The process-wide tracker (loop thread only).
FileDescriptorResource& fileDescriptorResource();

}  // namespace orvanta::util
