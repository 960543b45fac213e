/*
 * Takes an exclusive flock() on a file, either blocking or by polling until a deadline. The
 * descriptor is stored only once the lock is taken, so fd_ >= 0 means held, and each failing path
 * closes it.
 */
#include "platform/sys/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/base/error.h"

namespace platform::sys {

namespace {
// How often a waiting acquire() tries again.
constexpr auto kPollInterval = std::chrono::milliseconds(10);
}  // namespace

FileLock::FileLock(std::string path) : path_(std::move(path)) {}

FileLock::~FileLock() { release(); }

bool FileLock::acquire(std::optional<std::chrono::duration<double>> timeout) {
  // Holds are not counted: after two acquires, one release() frees the lock.
  if (fd_ >= 0) return true;
  // O_CLOEXEC keeps a program started from here from inheriting the descriptor and with it the
  // lock. O_NOFOLLOW refuses a symbolic link as the lock file.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw OSError(errno, path_);

  // flock() locks belong to the open file description, so they exclude
  // other descriptors of this process as well as other processes.
  if (!timeout) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        // Saved first because close() may change errno.
        int err = errno;
        ::close(fd);
        throw OSError(err, path_);
      }
    }
    fd_ = fd;
    return true;
  }

  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int err = errno;
      ::close(fd);
      throw OSError(err, path_);
    }
    auto now = std::chrono::steady_clock::now();
    // Checked after an attempt, so a timeout of zero still tries once.
    if (now >= deadline) {
      ::close(fd);
      return false;
    }
    // The last sleep is cut to the time left: 25 ms is waited as about 10, 10 and 5.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
  }
}

void FileLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace platform::sys
