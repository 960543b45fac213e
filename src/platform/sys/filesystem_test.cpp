#include "platform/sys/filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "platform/base/error.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/thrown.h"

namespace platform::sys {
namespace {

using namespace platform::literals;

// The errno of what `f` throws, or 0.
int error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const OSError& e) {
    return e.error_number();
  }
  return 0;
}

// The same calls on the disk and in memory give the same answers.
class BothFileSystems : public ::testing::TestWithParam<bool> {
 protected:
  platform::testing::TempDir tmp;
  FileSystemPtr fs =
      GetParam() ? FileSystemPtr(std::make_shared<MemoryFileSystem>()) : posix_filesystem();
  std::string root = GetParam() ? std::string("/r") : tmp.path().string();
  std::string at(const std::string& name) const { return root + "/" + name; }
};

TEST_P(BothFileSystems, FilesDirectoriesAndTheirErrors) {
  fs->make_dirs(at("a/b"));
  fs->make_dirs(at("a/b"));  // already there
  auto f = fs->open(at("a/b/f"), FileSystem::Mode::create);
  f->write(4, "tail"_b);
  EXPECT_EQ(f->read(0, 100), Bytes(4, 0) + "tail"_b);
  EXPECT_EQ(f->read(6, 100), "il"_b);
  EXPECT_EQ(f->read(9, 1), Bytes());
  f->truncate(5);
  EXPECT_EQ(fs->stat(at("a/b/f"))->size, 5u);
  EXPECT_TRUE(fs->stat(at("a"))->is_dir);
  EXPECT_FALSE(fs->stat(at("a/none")));
  EXPECT_FALSE(fs->stat(at("a/b/f/under")));

  struct Case {
    const char* what;
    std::function<void()> call;
    int error;
  };
  const std::vector<Case> cases = {
      {"create over a file", [&] { fs->open(at("a/b/f"), FileSystem::Mode::create); }, EEXIST},
      {"read a missing file", [&] { fs->open(at("a/x"), FileSystem::Mode::read); }, ENOENT},
      {"open a directory", [&] { fs->open(at("a/b"), FileSystem::Mode::write); }, EISDIR},
      {"create in a missing dir", [&] { fs->open(at("m/f"), FileSystem::Mode::create); }, ENOENT},
      {"rename a missing file", [&] { fs->rename(at("a/x"), at("a/y")); }, ENOENT},
      {"remove a missing file", [&] { fs->remove(at("a/x")); }, ENOENT},
      {"sync a missing dir", [&] { fs->sync_dir(at("m")); }, ENOENT},
      {"make a dir over a file", [&] { fs->make_dirs(at("a/b/f")); }, EEXIST},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.error) << c.what;

  EXPECT_FALSE(fs->remove_dir(at("a")));  // not empty
  fs->open(at("a/g"), FileSystem::Mode::replace)->write(0, "g"_b);
  fs->rename(at("a/g"), at("a/b/f"));
  EXPECT_EQ(fs->list(at("a")), std::vector<std::string>{"b"});
  EXPECT_EQ(*read_whole_file(*fs, at("a/b/f"), 10), "g"_b);
  fs->remove(at("a/b/f"));
  EXPECT_TRUE(fs->remove_dir(at("a/b")));
  fs->make_dirs(at("a/c/d"));
  fs->open(at("a/c/d/h"), FileSystem::Mode::create);
  fs->remove_tree(at("a"));
  fs->remove_tree(at("a"));  // already gone
  EXPECT_FALSE(fs->stat(at("a")));
  EXPECT_TRUE(fs->list(at("a")).empty());
}

INSTANTIATE_TEST_SUITE_P(DiskAndMemory, BothFileSystems, ::testing::Bool());

// read_into writes only the bytes it reports, up to the end of the file as
// it is now; stat_at_open keeps the figures of the opening.
TEST_P(BothFileSystems, ReadIntoStopsAtTheFilesEnd) {
  fs->make_dirs(root);
  fs->open(at("f"), FileSystem::Mode::create)->write(0, "0123456789"_b);
  auto f = fs->open(at("f"), FileSystem::Mode::read);
  struct Case {
    uint64_t offset;
    size_t room;
    std::string expected;  // the buffer afterwards, '.' where untouched
  } cases[] = {
      {2, 4, "2345"}, {8, 5, "89..."}, {10, 3, "..."}, {1ull << 62, 2, ".."}, {0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string buffer(c.room, '.');
    const size_t n = f->read_into(c.offset, std::span<char>(buffer.data(), buffer.size()));
    EXPECT_EQ(buffer, c.expected);
    EXPECT_EQ(n, c.expected.find('.') == std::string::npos ? c.room : c.expected.find('.'));
  }
  // Shrunk and grown by another opening: reads see the file as it is now.
  fs->open(at("f"), FileSystem::Mode::write)->truncate(3);
  std::string buffer(5, '.');
  EXPECT_EQ(f->read_into(1, std::span<char>(buffer.data(), buffer.size())), 2u);
  EXPECT_EQ(buffer, "12...");
  fs->open(at("f"), FileSystem::Mode::write)->write(3, "abc"_b);
  EXPECT_EQ(f->stat_at_open().size, 10u);
  EXPECT_EQ(f->stat().size, 6u);
  EXPECT_TRUE(f->stat_at_open().is_regular);
}

// After a power loss only what was synced is there.
TEST(MemoryFileSystem, LosesWhatWasNotSynced) {
  MemoryFileSystem fs;
  fs.make_dirs("d");
  fs.sync_dir("/");
  write_whole_file(fs, "d/kept", "synced"_b);  // written and synced
  fs.sync_dir("d");
  fs.open("d/kept", FileSystem::Mode::write)->write(0, "UNSYNC"_b);
  write_whole_file(fs, "d/entry-lost", "x"_b);  // synced, its entry not
  fs.lose_unsynced();
  EXPECT_EQ(*read_whole_file(fs, "d/kept", 100), "synced"_b);
  EXPECT_FALSE(fs.stat("d/entry-lost"));

  // A rename without the directory's sync is undone.
  write_whole_file(fs, "d/kept.tmp", "new"_b);
  fs.rename("d/kept.tmp", "d/kept");
  fs.lose_unsynced();
  EXPECT_EQ(*read_whole_file(fs, "d/kept", 100), "synced"_b);
  EXPECT_FALSE(fs.stat("d/kept.tmp"));

  // Replacing through a sibling survives the loss.
  write_file_through_sibling(fs, "d/kept", "new"_b);
  fs.lose_unsynced();
  EXPECT_EQ(*read_whole_file(fs, "d/kept", 100), "new"_b);
}

// A sibling left by an earlier stop, open to others or a link to another
// file, is replaced; the new file is its owner's alone whatever the umask.
TEST(WriteFileThroughSibling, OwnerOnlyFilesStartAfresh) {
  platform::testing::TempDir dir;
  const std::string key = (dir.path() / "key").string();
  const std::string outside = (dir.path() / "outside").string();
  FileSystemPtr fs = posix_filesystem();
  write_whole_file(*fs, outside, "outside"_b);
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "a file open to others");
    if (link) {
      std::filesystem::create_symlink(outside, key + ".tmp");
    } else {
      write_whole_file(*fs, key + ".tmp", "stale"_b);
      ::chmod((key + ".tmp").c_str(), 0666);
    }
    const mode_t old_umask = ::umask(0);
    write_file_through_sibling(*fs, key, "secret"_b, Access::owner_only);
    ::umask(old_umask);
    EXPECT_EQ(*read_whole_file(*fs, key, 100), "secret"_b);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs->stat(key + ".tmp"));
  }
  EXPECT_EQ(*read_whole_file(*fs, outside, 100), "outside"_b);
}

// A write that fails keeps the old contents and leaves no sibling behind.
TEST(WriteFileThroughSibling, AFailedWriteLeavesTheOldFile) {
  auto memory = std::make_shared<MemoryFileSystem>();
  FaultyFileSystem fs(memory);
  fs.make_dirs("/d");
  write_file_through_sibling(fs, "/d/f", "old"_b);
  for (auto op :
       {FaultyFileSystem::Op::write, FaultyFileSystem::Op::sync, FaultyFileSystem::Op::rename}) {
    fs.fail(op, ENOSPC, "/d/f.tmp");
    EXPECT_EQ(platform::testing::thrown_text<OSError>(
                  [&] { write_file_through_sibling(fs, "/d/f", "new"_b); }),
              OSError(ENOSPC, "/d/f.tmp").what());
    EXPECT_EQ(*read_whole_file(fs, "/d/f", 100), "old"_b);
    EXPECT_EQ(fs.list("/d"), std::vector<std::string>{"f"});
  }
}

// A short read and a failing one reach read_into as they reach read, and
// each counts as one operation.
TEST(FaultyFileSystem, ReadIntoTakesTheReadRules) {
  auto memory = std::make_shared<MemoryFileSystem>();
  FaultyFileSystem faulty(memory);
  write_whole_file(*memory, "/f", "0123456789"_b);
  auto f = faulty.open("/f", FileSystem::Mode::read);
  std::string buffer(8, '.');
  const std::span<char> room(buffer.data(), buffer.size());
  faulty.short_read("/f", 3);
  EXPECT_EQ(f->read_into(1, room), 3u);
  EXPECT_EQ(buffer, "123.....");
  EXPECT_EQ(f->read_into(1, room), 8u);
  faulty.fail(FaultyFileSystem::Op::read, EIO, "/f");
  EXPECT_EQ(error_of([&] { f->read_into(0, room); }), EIO);
  EXPECT_EQ(faulty.operations(), 4u);  // the opening and three reads
}

// A sweep of power losses, one at each point of a replacement in turn (and
// one after its last operation), finds a writer that skips a sync: after a
// loss the file must hold the old contents or the new, and the new once the
// write has returned.
TEST(FaultyFileSystem, APowerLossSweepFindsAMissingSync) {
  using Write = std::function<void(FileSystem&)>;
  struct Case {
    const char* what;
    Write write;
    bool durable;
  };
  const std::string tmp = "/d/f.tmp";
  const std::vector<Case> cases = {
      {"through a synced sibling",
       [](FileSystem& fs) { write_file_through_sibling(fs, "/d/f", "new"_b); }, true},
      {"without the file's sync",
       [&](FileSystem& fs) {
         fs.open(tmp, FileSystem::Mode::create)->write(0, "new"_b);
         fs.rename(tmp, "/d/f");
         fs.sync_dir("/d");
       },
       false},
      {"without the directory's sync",
       [&](FileSystem& fs) {
         auto f = fs.open(tmp, FileSystem::Mode::create);
         f->write(0, "new"_b);
         f->sync();
         fs.rename(tmp, "/d/f");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool lost = false;
    for (size_t stop = 0;; ++stop) {
      auto memory = std::make_shared<MemoryFileSystem>();
      FaultyFileSystem machine(memory);
      memory->make_dirs("/d");
      write_whole_file(*memory, "/d/f", "old"_b);
      memory->sync_all();
      machine.lose_power_after(stop);
      bool returned = true;
      try {
        c.write(machine);
      } catch (const OSError& e) {
        EXPECT_EQ(e.error_number(), EIO);
        returned = false;
      }
      const bool stopped = machine.operations() > stop;
      machine.power_back();
      const std::optional<Bytes> left = read_whole_file(machine, "/d/f", 100);
      if (left != "old"_b && left != "new"_b) lost = true;
      if (returned && left != "new"_b) lost = true;
      if (!stopped) break;
    }
    EXPECT_EQ(lost, !c.durable);
  }
  // A machine that loses power has its memory below it.
  FaultyFileSystem on_disk(posix_filesystem());
  EXPECT_THROW(on_disk.lose_power_after(0), ValueError);
}

}  // namespace
}  // namespace platform::sys
