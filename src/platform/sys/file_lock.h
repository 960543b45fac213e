// A cross-process lock on a file.
//
// The lock belongs to this object (an open file description of the lock
// file), so two FileLock objects on one path exclude each other even inside
// one process, and the lock goes away with the process that holds it: a
// crashed holder never leaves it taken.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace platform::sys {

class FileLock {
 public:
  // Names the lock file; nothing is opened until acquire().
  explicit FileLock(std::string path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock, creating the lock file when missing. Waits at most
  // `timeout` (none: without limit) and returns whether the lock was taken.
  // Failing to open the lock file throws OSError.
  bool acquire(std::optional<std::chrono::duration<double>> timeout = std::nullopt);
  // Gives the lock up (nothing when not held). The lock file stays.
  void release();
  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Holds a FileLock for a scope.
class FileLockGuard {
 public:
  explicit FileLockGuard(FileLock& lock) : lock_(lock) {}
  ~FileLockGuard() { lock_.release(); }
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;

 private:
  FileLock& lock_;
};

}  // namespace platform::sys
