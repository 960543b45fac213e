/*
 * Checks process lookup by id and start times against real processes: the test itself, a forked
 * child already reaped, a child held alive on a pipe, and ids that can name no process. The forked
 * children leave with _exit, so they run none of the parent's exit handlers.
 */
#include "platform/sys/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace platform::sys {
namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(Process, ThisProcessExistsAndStartedRecently) {
  EXPECT_EQ(current_pid(), static_cast<int64_t>(::getpid()));
  EXPECT_TRUE(process_exists(current_pid()));
  auto start = process_start_time(current_pid());
  ASSERT_TRUE(start.has_value());
  // Start times are counted in clock ticks from the boot time, which the
  // system gives in whole seconds.
  EXPECT_LE(*start, now() + 2);
  EXPECT_GT(*start, now() - 3600);
  EXPECT_EQ(current_process_start_time(), *start);
}

TEST(Process, AReapedChildNoLongerExists) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  ::waitpid(pid, nullptr, 0);
  // Holds only after waitpid: until it is reaped, an ended child still occupies its id.
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(process_start_time(pid).has_value());
}

TEST(Process, ALiveChildHasAStartTimeNoEarlierThanOurs) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child must drop its copy of the write end, or its read would not end when the parent
    // closes p[1].
    char c;
    ::close(p[1]);
    ::read(p[0], &c, 1);
    ::_exit(0);
  }
  ::close(p[0]);
  EXPECT_TRUE(process_exists(pid));
  auto child = process_start_time(pid);
  ASSERT_TRUE(child.has_value());
  EXPECT_GE(*child, *process_start_time(current_pid()));
  ::close(p[1]);
  ::waitpid(pid, nullptr, 0);
}

TEST(Process, IdsThatNameNoProcess) {
  // Cut down to 32 bits, 1 << 40 would become 0.
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{1} << 40}) {
    EXPECT_FALSE(process_exists(pid)) << pid;
    EXPECT_FALSE(process_start_time(pid).has_value()) << pid;
  }
}

}  // namespace
}  // namespace platform::sys
