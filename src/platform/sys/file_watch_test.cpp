/*
 * Drives a FileWatch against real files in temporary directories and checks that changed() answers
 * true once per relevant edit and false otherwise. Each test makes a watch, takes the
 * unconditional true of the first changed() out of the way, edits, and asks again. Tests that need
 * notifications skip themselves where watching() is false after construction; the last one covers
 * paths for which the watch gives up.
 */
#include "platform/sys/file_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/testing/temp_dir.h"

namespace platform::sys {
namespace {

namespace fs = std::filesystem;
using platform::testing::write_file;

class FileWatchTest : public ::testing::Test {
 protected:
  // Declared before path, whose initializer uses it: members are initialized in order of
  // declaration.
  platform::testing::TempDir dir;
  fs::path path = dir / "watched";
};

// The cases share one file and one watch, so their order matters: "created again" needs the file
// that "deleted" took away.
TEST_F(FileWatchTest, SeesEveryKindOfEditAtTheNextCallAndNothingElse) {
  write_file(path, "one\n");
  FileWatch watch(path);
  if (!watch.watching()) GTEST_SKIP() << "no change notification here";
  EXPECT_TRUE(watch.changed());  // the first call: never read before
  EXPECT_FALSE(watch.changed());

  // A second directory that the watch does not cover, so a write through the link in it can be
  // noticed only by the watch on the file itself.
  platform::testing::TempDir elsewhere;
  struct Case {
    const char* what;
    std::function<void()> edit;
    bool seen;
  } cases[] = {
      {"written in place", [&] { write_file(path, "two\n"); }, true},
      // Same size, at once: nothing but the notification tells.
      {"written again at once", [&] { write_file(path, "owt\n"); }, true},
      {"replaced by rename",
       [&] {
         write_file(dir / "watched.tmp", "three\n");
         fs::rename(dir / "watched.tmp", path);
       },
       true},
      {"written through another name",
       [&] {
         fs::create_hard_link(path, elsewhere / "link");
         write_file(elsewhere / "link", "four\n");
         fs::remove(elsewhere / "link");
       },
       true},
      {"deleted", [&] { fs::remove(path); }, true},
      {"created again", [&] { write_file(path, "five\n"); }, true},
      {"another file in the directory", [&] { write_file(dir / "other", "x"); }, false},
      {"read", [&] { platform::testing::read_file(path); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Nothing may be left over from the case before, or a true below would not prove that this
    // edit was seen.
    EXPECT_FALSE(watch.changed());
    c.edit();
    EXPECT_EQ(watch.changed(), c.seen);
    EXPECT_FALSE(watch.changed());  // reported once
  }
  // The deletion and the replacement must not have made the watch give up, since changed() would
  // then answer true for good.
  EXPECT_TRUE(watch.watching());
}

TEST_F(FileWatchTest, AnEditByAnotherProcessIsSeenOnceItSaysSo) {
  write_file(path, "");
  FileWatch watch(path);
  if (!watch.watching()) GTEST_SKIP() << "no change notification here";
  watch.changed();
  // The path follows the script as an argument, so the inner shell sees it as $0.
  const std::string command = "sh -c 'printf x >> \"$0\"; echo done' " + path.string();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    char line[16] = {};
    // The edit has returned in the child once this line is read.
    ASSERT_NE(std::fgets(line, sizeof line, child), nullptr);
    EXPECT_TRUE(watch.changed());
    ::pclose(child);
    // The child's exit after its message must not count as another change.
    EXPECT_FALSE(watch.changed());
  }
}

// The file does not exist when the watch is made, so its creation is what wakes the descriptor.
TEST_F(FileWatchTest, TheDescriptorTurnsReadableForTheLoop) {
  FileWatch watch(path);
  if (!watch.watching()) GTEST_SKIP() << "no change notification here";
  watch.changed();
  pollfd p{watch.descriptor(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  write_file(path, "x");
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_TRUE(watch.changed());
  // changed() has read the waiting notifications, which is what makes the descriptor quiet again.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

TEST_F(FileWatchTest, ANewThreadSeesChangesMadeBeforeAndAfter) {
  FileWatch watch(path);
  if (!watch.watching()) GTEST_SKIP() << "no change notification here";
  watch.changed();
  write_file(path, "made on the first thread's watch");
  std::thread([&] {
    EXPECT_TRUE(watch.changed());
    EXPECT_FALSE(watch.changed());
    write_file(path, "and on the second's");
    EXPECT_TRUE(watch.changed());
  }).join();
  // The first thread arms its own ring again here and finds nothing waiting, as the second thread
  // took those notifications.
  EXPECT_FALSE(watch.changed());
  write_file(path, "back on the first");
  EXPECT_TRUE(watch.changed());
}

TEST_F(FileWatchTest, WhatCannotBeWatchedIsReportedChangedEveryTime) {
  write_file(dir / "target", "x");
  fs::create_directory(dir / "sub");
  struct Case {
    const char* what;
    fs::path path;
    std::function<void()> before, after;
  } cases[] = {
      // The target may be replaced in a directory no watch covers.
      {"a symbolic link", dir / "link", [&] { fs::create_symlink(dir / "target", dir / "link"); },
       [] {}},
      {"its directory moved away", dir / "sub" / "watched", [] {},
       [&] { fs::rename(dir / "sub", dir / "moved"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must run before the watch is made, because the constructor looks at what the path names.
    c.before();
    FileWatch watch(c.path);
    watch.changed();
    c.after();
    // For the moved directory this call reads the notification that ends the watch, so watching()
    // and descriptor() are checked after it.
    EXPECT_TRUE(watch.changed());
    EXPECT_TRUE(watch.changed());
    EXPECT_FALSE(watch.watching());
    EXPECT_EQ(watch.descriptor(), -1);
  }
}

}  // namespace
}  // namespace platform::sys
