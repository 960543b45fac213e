#include "platform/sys/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/base/error.h"
#include "platform/testing/temp_dir.h"

namespace platform::sys {
namespace {

using namespace std::chrono_literals;

// A child process that takes the lock, reports on a pipe, and holds the lock
// until told to go (or until killed).
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      FileLock lock(path);
      char c = lock.acquire(1s) ? 'y' : 'n';
      if (::write(up[1], &c, 1) != 1) ::_exit(2);
      ::read(down[0], &c, 1);  // until the parent writes or closes
      lock.release();
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    tell_ = down[1];
    char c = 0;
    took_ = ::read(up[0], &c, 1) == 1 && c == 'y';
    ::close(up[0]);
  }
  ~LockHolder() {
    if (tell_ >= 0) ::close(tell_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool took() const { return took_; }
  // Lets the child release the lock and exit normally.
  void finish() {
    ::close(tell_);
    tell_ = -1;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Kills the child without letting it release anything.
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int tell_ = -1;
  bool took_ = false;
};

TEST(FileLock, AnotherProcessHoldingTheLockMakesAcquireTimeOut) {
  testing::TempDir dir;
  std::string path = (dir / "lock").string();
  LockHolder child(path);
  ASSERT_TRUE(child.took());

  FileLock lock(path);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock.acquire(200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_FALSE(lock.held());

  child.finish();
  EXPECT_TRUE(lock.acquire(200ms));
  EXPECT_TRUE(lock.held());
}

TEST(FileLock, WaitingWithoutLimitGetsTheLockWhenTheHolderReleases) {
  testing::TempDir dir;
  std::string path = (dir / "lock").string();
  FileLock lock(path);
  {
    LockHolder child(path);
    ASSERT_TRUE(child.took());
    EXPECT_FALSE(lock.acquire(0s));
  }  // the holder is told to go and reaped here
  EXPECT_TRUE(lock.acquire());
}

TEST(FileLock, ADeadHolderLeavesTheLockFree) {
  testing::TempDir dir;
  std::string path = (dir / "lock").string();
  LockHolder child(path);
  ASSERT_TRUE(child.took());
  child.kill();
  FileLock lock(path);
  EXPECT_TRUE(lock.acquire(0s));
}

TEST(FileLock, ExcludesASecondHolderInTheSameProcess) {
  testing::TempDir dir;
  std::string path = (dir / "lock").string();
  FileLock a(path), b(path);
  ASSERT_TRUE(a.acquire(0s));
  EXPECT_FALSE(b.acquire(50ms));
  a.release();
  EXPECT_TRUE(b.acquire(0s));
  { FileLockGuard g(b); }
  EXPECT_FALSE(b.held());
  EXPECT_TRUE(a.acquire(0s));
}

TEST(FileLock, AnUnopenableLockFileThrows) {
  testing::TempDir dir;
  FileLock lock((dir / "missing" / "lock").string());
  EXPECT_THROW(lock.acquire(0s), OSError);
}

}  // namespace
}  // namespace platform::sys
