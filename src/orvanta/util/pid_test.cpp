/*
 * Runs the pid file functions on real files in temporary directories and against real processes.
 * Forked children play the other node: one that is running, one that has exited, or one that holds
 * the lock. Pipes keep parent and child in step, so a test goes on only once the child is in the
 * state it needs. Besides the exceptions, the tests check what is left on disk, since a refused
 * start must not change an existing pid file.
 */
#include "orvanta/util/pid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "platform/sys/file_lock.h"
#include "platform/sys/process.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::util {
namespace {

using platform::testing::read_file;
using platform::testing::TempDir;
using platform::testing::write_file;
using ::testing::HasSubstr;

// A child process that takes a lock file and holds it until this object
// goes away (or for `hold`, when given).
class LockingChild {
 public:
  LockingChild(const std::string& lock_path, std::chrono::milliseconds hold = {}) {
    // The child reports through ready that it has the lock; go_ lets the parent tell it to leave.
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(go_) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go_[1]);
      // The lock is taken after the fork, so it belongs to the child. The child leaves through
      // _exit, which skips destructors, so the lock is let go by the process ending.
      platform::sys::FileLock lock(lock_path);
      lock.acquire();
      char c = 'y';
      if (::write(ready[1], &c, 1) != 1) ::_exit(2);
      // A hold of 300 ms becomes 300000 microseconds. Without one, the read waits until the parent
      // closes its end of go_; the child closed its own copy of that end, which would otherwise
      // keep the read waiting forever.
      if (hold.count() > 0) {
        ::usleep(static_cast<useconds_t>(hold.count() * 1000));
      } else {
        ::read(go_[0], &c, 1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go_[0]);
    // The constructor blocks on this byte, so the lock is held by the time it returns.
    char c;
    ::read(ready[0], &c, 1);
    ::close(ready[0]);
  }
  // Closing the pipe must come first: it ends the child's read, and waiting for a child still
  // blocked there would never finish.
  ~LockingChild() {
    ::close(go_[1]);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
  int go_[2];
};

// The id of a process that has exited and been reaped.
int64_t dead_pid() {
  // The child must be reaped as well as finished, because a zombie still occupies its process id.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(ParsePidfile, AcceptsAnIdAndAStartTime) {
  TempDir dir;
  auto path = (dir / "running.process").string();
  write_file(path, "  1234   1700000000.25 \n\n");
  auto [pid, start] = parse_pidfile(path);
  EXPECT_EQ(pid, 1234);
  // The fraction .25 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(start, 1700000000.25);
}

TEST(ParsePidfile, RefusesAnythingElse) {
  TempDir dir;
  auto path = (dir / "running.process").string();
  // In order: no fields, one field, an id that is no number, a time that is no number, a
  // fractional id, three fields, and a byte that is not valid UTF-8.
  for (const char* text :
       {"", "1234", "abc 1700000000.0", "1234 soon", "1.5 1700000000.0", "1 2 3", "12\xff 1.0"}) {
    write_file(path, text);
    try {
      parse_pidfile(path);
      FAIL() << text;
    } catch (const InvalidPidFile& e) {
      EXPECT_EQ(e.message(), "found invalid PID file in " + path);
    }
  }
  // A file that cannot be opened is told apart from one with bad contents.
  EXPECT_THROW(parse_pidfile((dir / "missing").string()), OSError);
}

void expect_holds_this_process(const std::string& path) {
  std::string text = read_file(path);
  EXPECT_TRUE(text.ends_with("\n"));
  auto [pid, start] = parse_pidfile(path);
  EXPECT_EQ(pid, platform::sys::current_pid());
  // The comparison is exact, so the start time must survive being written as text and read back.
  EXPECT_EQ(start, *platform::sys::process_start_time(pid));
  // The time keeps a decimal point even when it falls on a whole second.
  EXPECT_NE(text.find('.'), std::string::npos) << text;
}

TEST(CheckPidProcess, WritesThisProcessWhenThereIsNoPidFile) {
  TempDir dir;
  auto path = (dir / "running.process").string();
  check_pid_process(path);
  expect_holds_this_process(path);
  // The lock file remains after the call; only the hold on it ends.
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
}

TEST(CheckPidProcess, ReplacesAFileNamingADeadProcess) {
  TempDir dir;
  auto path = (dir / "running.process").string();
  int64_t pid = dead_pid();
  write_file(path, std::to_string(pid) + " 1.0\n");
  ::testing::internal::CaptureStdout();
  check_pid_process(path);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "'" + path + "' refers to " + std::to_string(pid) + " that isn't running\n");
  expect_holds_this_process(path);
}

TEST(CheckPidProcess, AFileNamingThisProcessIsStale) {
  TempDir dir;
  auto path = (dir / "running.process").string();
  // This process is plainly running, so the file passes as stale only because its id equals the
  // caller's own.
  write_file(path, std::to_string(platform::sys::current_pid()) + " 1.0\n");
  ::testing::internal::CaptureStdout();
  check_pid_process(path);
  ::testing::internal::GetCapturedStdout();
  expect_holds_this_process(path);
}

TEST(CheckPidProcess, ASymbolicLinkIsNotFollowed) {
  TempDir dir;
  auto path = (dir / "running.process").string();
  auto outside = (dir / "elsewhere").string();
  // A link to a missing file, and one to a file naming a dead process.
  std::filesystem::create_symlink(outside, path);
  // The link's target is missing, yet the link itself counts as an existing pid file and opening
  // it fails. Had it been followed, the write would have created the target.
  EXPECT_THROW(check_pid_process(path), OSError);
  EXPECT_FALSE(std::filesystem::exists(outside));
  const std::string stale = std::to_string(dead_pid()) + " 1.0\n";
  write_file(outside, stale);
  // The target now names a dead process, which would be replaced if it were an ordinary pid file.
  // Its text and the link must both be unchanged.
  EXPECT_THROW(check_pid_process(path), OSError);
  EXPECT_EQ(read_file(outside), stale);
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

TEST(CheckPidProcess, ARunningProcessIsInTheWay) {
  TempDir dir;
  auto path = (dir / "running.process").string();
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The child blocks on the pipe and so stays alive until the parent closes the write end at the
    // end of the test.
    char c;
    ::close(go[1]);
    ::read(go[0], &c, 1);
    ::_exit(0);
  }
  ::close(go[0]);
  // Its recorded start time does not matter.
  write_file(path, std::to_string(child) + " 12.5\n");
  try {
    check_pid_process(path);
    // ADD_FAILURE lets the test go on, so the child is still released and reaped; FAIL would
    // return at once.
    ADD_FAILURE() << "no error";
  } catch (const ProcessInTheWay& e) {
    EXPECT_EQ(e.message(), "A process is already running as PID " + std::to_string(child));
  }
  EXPECT_EQ(read_file(path), std::to_string(child) + " 12.5\n");
  ::close(go[1]);
  ::waitpid(child, nullptr, 0);
}

TEST(CheckPidProcess, AnInvalidFileStopsTheStartAndStays) {
  TempDir dir;
  auto path = (dir / "running.process").string();
  write_file(path, "garbage\n");
  EXPECT_THROW(check_pid_process(path), InvalidPidFile);
  // Parsing fails before the removal step, so the text is still there.
  EXPECT_EQ(read_file(path), "garbage\n");
}

TEST(CheckPidProcess, AnotherProcessHoldingTheLockIsInTheWay) {
  TempDir dir;
  auto path = (dir / "running.process").string();
  // This child keeps the lock until the test ends, so the call below can only run out of time.
  LockingChild child(path + ".lock");
  auto start = std::chrono::steady_clock::now();
  try {
    check_pid_process(path);
    ADD_FAILURE() << "no error";
  } catch (const ProcessInTheWay& e) {
    EXPECT_EQ(e.message(), "Another process is still locking " + path);
  }
  // The refusal must come after the full two seconds, not at the first failed attempt.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CleanupPidfile, WaitsForTheLockThenRemovesTheFile) {
  TempDir dir;
  auto path = (dir / "running.process").string();
  check_pid_process(path);
  auto start = std::chrono::steady_clock::now();
  {
    // The child has to leave by itself after 300 ms. One that waited for its destructor would hang
    // the test, since cleanup_pidfile waits without limit inside the same block.
    LockingChild child(path + ".lock", std::chrono::milliseconds(300));
    cleanup_pidfile(path);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CleanupPidfile, AFailedRemovalIsReported) {
  TempDir dir;
  auto path = (dir / "running.process").string();
  try {
    // No pid file was ever written here, so the unlink fails with error 2, and the message carries
    // the whole text of that system error before its closing period.
    cleanup_pidfile(path);
    FAIL() << "no error";
  } catch (const CannotRemovePidFile& e) {
    EXPECT_EQ(e.message(), "Couldn't remove '" + path +
                               "': [Errno 2] No such file or directory: '" + path + "'.");
  }
}

}  // namespace
}  // namespace orvanta::util
