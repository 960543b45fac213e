/*
 * Runs the file helpers against real temporary directories and checks the outcome through the file
 * system, the thrown error or the event-loop log. Tests that need files build them in a TempDir of
 * their own. LoopLines collects retry messages, so the number of waits can be counted, and
 * TreeWithLinks builds a tree whose links lead outside it, so following one leaves a trace. The
 * encrypted file is compared both with a plaintext model kept in memory and with the raw bytes
 * read through its open descriptor. The umask, HOME and the log's observers belong to the whole
 * process, so code that changes them puts them back.
 */
#include "orvanta/util/fileutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "platform/structlog/loop_log.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::util {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::TempDir;
using platform::testing::write_file;
using ::testing::HasSubstr;

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the permission
// and set-id bits and drops the file type. A path that cannot be examined gives 0, which fails a
// comparison with a nonzero mode.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The texts of the event loop's log lines while it lives.
class LoopLines {
 public:
  // The observer holds `this`, so the object must stay where it was built until the destructor
  // removes the observer.
  LoopLines()
      : id_(platform::structlog::LoopLog::global().add_observer([this](const auto& event) {
          lines_.push_back(platform::structlog::loop_event_text(event));
        })) {}
  // The destructor's body runs before the members are destroyed, so the observer is gone before
  // `lines_` is.
  ~LoopLines() { platform::structlog::LoopLog::global().remove_observer(id_); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // Declared before `id_` because members are initialised in this order: the vector must exist
  // before the observer that appends to it is registered.
  std::vector<std::string> lines_;
  platform::structlog::LoopLog::ObserverId id_;
};

// The attempts fall at about 0, 20, 60 and 140 ms and the file is created at about 30 ms, so at
// least one attempt fails before one succeeds.
TEST(Rename, RetriesUntilTheSourceAppears) {
  TempDir dir;
  auto src = dir / "src", dst = dir / "dst";
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    write_file(src, "data");
  });
  // Waits of 0.02, 0.04 and 0.08 s: the source exists before the last try.
  rename(src.string(), dst.string(), 4, 0.02);
  // The rename may catch the file after its creation but before its content is written. Joining
  // first makes sure that write_file has finished before the content is read.
  later.join();
  EXPECT_EQ(read_file(dst), "data");
  EXPECT_FALSE(fs::exists(src));
}

TEST(Rename, TheLastFailureNamesBothPaths) {
  TempDir dir;
  LoopLines log;
  auto start = std::chrono::steady_clock::now();
  try {
    rename((dir / "missing").string(), (dir / "dst").string(), 3, 0.01);
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_THAT(e.message(), HasSubstr("'" + (dir / "missing").string() + "' -> '" +
                                       (dir / "dst").string() + "'"));
  }
  // Two waits: 0.01 and 0.02 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  std::string src = (dir / "missing").string(), dst = (dir / "dst").string();
  // Three tries give two lines, not three: a line announces a wait, and the last failure is thrown
  // with no wait after it.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"XXX KLUDGE Attempting to move file " + src + " => " + dst +
                                          "; got [Errno 2] No such file or directory: '" + src +
                                          "' -> '" + dst + "'; sleeping 0.01 seconds",
                                      "XXX KLUDGE Attempting to move file " + src + " => " + dst +
                                          "; got [Errno 2] No such file or directory: '" + src +
                                          "' -> '" + dst + "'; sleeping 0.02 seconds"}));
}

TEST(Remove, AMissingFileIsGoneAlready) {
  TempDir dir;
  EXPECT_NO_THROW(remove((dir / "missing").string(), 4, 0.001));
  // With one try there is no check after a failed attempt.
  EXPECT_THROW(remove((dir / "missing").string(), 1), OSError);
}

TEST(Remove, RemovesALinkWithoutTouchingItsTarget) {
  TempDir dir;
  auto target = dir / "target";
  write_file(target, "keep");
  // The owner-read mode is the tripwire: making the target writable or executable through the link
  // would change 0400, even if the content stayed the same.
  fs::permissions(target, fs::perms::owner_read);
  fs::create_symlink(target, dir / "link");
  remove((dir / "link").string());
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_EQ(mode_of(target), 0400u);
}

// A directory makes the failure permanent: it still exists after each failed attempt, so the rule
// that a vanished file counts as success cannot apply. Two tries leave one wait and one log line.
TEST(Remove, ARemovalThatKeepsFailingThrows) {
  TempDir dir;
  fs::create_directory(dir / "d");
  LoopLines log;
  EXPECT_THROW(remove((dir / "d").string(), 2, 0.001), OSError);
  EXPECT_TRUE(fs::is_directory(dir / "d"));
  std::string d = (dir / "d").string();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"XXX KLUDGE Attempting to remove file " + d +
                                                  "; got [Errno 21] Is a directory: '" + d +
                                                  "'; sleeping 0.001 seconds"});
}

TEST(MakeDirs, CreatesParentsAndAcceptsAnExistingDirectory) {
  TempDir dir;
  auto leaf = dir / "a" / "b" / "c";
  // A fixed umask makes the modes predictable: the parents get 0777 & ~022 = 0755, while 0700
  // loses nothing for the leaf.
  mode_t old = ::umask(022);
  make_dirs(leaf.string(), 0700);
  // Asks for the default 0777 on a directory that exists; the 0700 expected below shows that its
  // mode is left alone.
  make_dirs(leaf.string());
  // Joining an empty component adds a trailing separator, which must not count as one more
  // directory to create.
  make_dirs((dir / "a" / "b" / "c" / "").string());
  ::umask(old);
  EXPECT_TRUE(fs::is_directory(leaf));
  EXPECT_EQ(mode_of(leaf), 0700u);
  EXPECT_EQ(mode_of(dir / "a"), 0755u);
}

// Covers both places where a file can be in the way: at the final path, and as a parent of it.
TEST(MakeDirs, APathThatIsNotADirectoryThrows) {
  TempDir dir;
  write_file(dir / "file", "x");
  EXPECT_THROW(make_dirs((dir / "file").string()), OSError);
  EXPECT_THROW(make_dirs((dir / "file" / "sub").string()), OSError);
}

// A tree with read-only parts and links that lead out of it.
struct TreeWithLinks {
  // Must stay the first member: the initialisers of `tree` and `outside` use it.
  TempDir dir;
  fs::path tree = dir / "tree";
  fs::path outside = dir / "outside";

  TreeWithLinks() {
    fs::create_directories(tree / "sub" / "deeper");
    fs::create_directories(outside / "inner");
    write_file(outside / "precious", "keep");
    write_file(outside / "inner" / "nested", "keep too");
    // Set explicitly so that the later check for 0755 does not depend on the umask.
    fs::permissions(outside, fs::perms(0755));
    write_file(tree / "file", "x");
    write_file(tree / "sub" / "deeper" / "ro", "y");
    fs::permissions(tree / "sub" / "deeper" / "ro", fs::perms::owner_read);
    // Without write permission here an ordinary user cannot remove "ro", so rm_dir has to open up
    // the directory first. The mode is lowered only after the file has been created inside.
    fs::permissions(tree / "sub" / "deeper", fs::perms(0500));
    fs::create_directory_symlink(outside, tree / "link_to_dir");
    // A second link one level down checks that the recursive calls treat links as the top level
    // does.
    fs::create_directory_symlink(outside, tree / "sub" / "link_to_dir");
    fs::create_symlink(outside / "precious", tree / "link_to_file");
    // A check that follows links would report this entry as absent; leaving it behind would keep
    // the directory from being emptied.
    fs::create_symlink(dir / "nowhere", tree / "dangling");
  }

  // The nested file shows whether a removal descended through a link, and the mode shows whether a
  // permission change did.
  void expect_outside_intact() {
    EXPECT_EQ(read_file(outside / "precious"), "keep");
    EXPECT_EQ(read_file(outside / "inner" / "nested"), "keep too");
    EXPECT_EQ(mode_of(outside), 0755u);
  }
};

TEST(RmDir, RemovesATreeButNeverFollowsItsLinks) {
  TreeWithLinks t;
  mode_t precious_mode = mode_of(t.outside / "precious");
  rm_dir(t.tree.string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.tree)));
  t.expect_outside_intact();
  EXPECT_EQ(mode_of(t.outside / "precious"), precious_mode);
}

TEST(RmDir, ALinkToADirectoryIsRemovedAsALink) {
  TreeWithLinks t;
  auto link = t.dir / "top_link";
  fs::create_directory_symlink(t.outside, link);
  rm_dir(link.string());
  // Plain exists(link) would follow a surviving link to its target; symlink_status examines the
  // link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  t.expect_outside_intact();
}

TEST(RmDir, AGoneDirectoryIsSuccessAndAFileIsAnError) {
  TempDir dir;
  EXPECT_NO_THROW(rm_dir((dir / "missing").string()));
  write_file(dir / "file", "x");
  try {
    rm_dir((dir / "file").string());
    FAIL() << "no error";
  } catch (const OSError& e) {
    // ENOTDIR is not the "no such file" error that rm_dir passes over, and the path still exists
    // afterwards, so the error is thrown.
    EXPECT_EQ(e.error_number(), ENOTDIR);
  }
  EXPECT_TRUE(fs::exists(dir / "file"));
}

TEST(MoveIntoPlace, ReplacesTheDestination) {
  TempDir dir;
  write_file(dir / "new", "new");
  write_file(dir / "old", "old");
  move_into_place((dir / "new").string(), (dir / "old").string());
  EXPECT_EQ(read_file(dir / "old"), "new");
  EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST(WriteAtomically, ModesAndTheTemporarySibling) {
  TempDir dir;
  std::string target = (dir / "node.url").string();
  // A stale sibling must be overwritten, neither blocking the write nor adding to its content.
  write_file(target + ".tmp", "left over from a crash");

  // Bytes with the empty mode and text with "b" are both mismatches, and must be refused before
  // the target is created.
  EXPECT_THROW(write_atomically(target, "abc"_b, ""), AssertionError);
  EXPECT_THROW(write_atomically(target, std::string_view("text"), "b"), AssertionError);
  EXPECT_FALSE(fs::exists(target));

  write_atomically(target, std::string_view("caf\xC3\xA9\n"), "");
  EXPECT_EQ(read_file(target), "caf\xC3\xA9\n");
  write_atomically(target, "\x00\xff"_b, "b");
  // The explicit length is needed because the first byte is NUL, which would end a C string at
  // once.
  EXPECT_EQ(read_file(target), std::string("\x00\xff", 2));
  write_atomically(target, std::string_view("t"), "t");
  EXPECT_EQ(read_file(target), "t");
  EXPECT_FALSE(fs::exists(target + ".tmp"));
}

TEST(WriteAndRead, Modes) {
  TempDir dir;
  std::string path = (dir / "f").string();
  write(path, "ab"_b);
  write(path, std::string_view("c\xC3\xA9"), "ab");
  write(path, std::string_view("d"), "a");
  // The literal is split because "d" is a hex digit and would otherwise be taken into the \xA9
  // escape.
  EXPECT_EQ(read(path), Bytes("abc\xC3\xA9"
                              "d"));
  write(path, std::string_view("new"), "w");
  EXPECT_EQ(read(path), "new"_b);
  EXPECT_THROW(write(path, "x"_b, "w"), TypeError);
  EXPECT_THROW(write(path, "x"_b, "xb"), OSError);  // exists already
  EXPECT_THROW(write(path, "x"_b, "rb"), ValueError);
  EXPECT_THROW(read((dir / "missing").string()), OSError);
}

TEST(PutFile, CopiesAStreamLongerThanOnePiece) {
  TempDir dir;
  // 100000 bytes are three full pieces of 32768 and a last one of 1696, so both the loop and the
  // short final piece are exercised.
  std::string data(100000, '\0');
  std::mt19937 rng(1);
  for (auto& c : data) c = static_cast<char>(rng());
  std::istringstream in(data);
  put_file((dir / "copy").string(), in);
  EXPECT_EQ(read_file(dir / "copy"), data);

  // A fresh stream, since the first one has been read to its end.
  std::istringstream again(data);
  EXPECT_THROW(put_file("relative/copy", again), AssertionError);
}

TEST(Abspath, ExpandsJoinsAndNormalises) {
  const char* old_home = std::getenv("HOME");
  // Copied because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/home/tester/", 1);
  std::string cwd = fs::current_path().string();
  struct Case {
    const char* path;
    std::optional<std::string_view> base;
    std::string want;
  } cases[] = {
      {"~", std::nullopt, "/home/tester"},
      {"~/x/../y", std::nullopt, "/home/tester/y"},
      {"~root/z", std::nullopt, "/root/z"},
      {"~no_such_user_here/z", std::nullopt, cwd + "/~no_such_user_here/z"},
      {"a/../b", std::nullopt, cwd + "/b"},
      {"x", "/base", "/base/x"},
      {"x/./y/", "/base/", "/base/x/y"},
      {"/a//b/./c/..", "/ignored", "/a/b"},
      {"/..", std::nullopt, "/"},
      {"//a/b", std::nullopt, "//a/b"},
      {"///a", std::nullopt, "/a"},
      {"", "/base", "/base"},
  };
  // Among the cases, an unknown user's "~" stays an ordinary name under the current directory, an
  // absolute path ignores the base, and exactly two leading slashes are kept while three become
  // one.
  for (const auto& c : cases) {
    EXPECT_EQ(abspath_expanduser_unicode(c.path, c.base), c.want) << c.path;
  }
  EXPECT_THROW(abspath_expanduser_unicode("x", "relative"), AssertionError);
  // With `long_path` false the base is not required to be absolute, and the result stays relative
  // too.
  EXPECT_EQ(abspath_expanduser_unicode("x", "relative", false), "relative/x");
  if (old_home) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(Abspath, PreconditionNeedsAnAbsolutePath) {
  EXPECT_NO_THROW(precondition_abspath("/x"));
  // "~/x" is refused as well: the check looks at the path as given and expands nothing.
  for (const char* p : {"x", "~/x", "./x", ""}) {
    try {
      precondition_abspath(p);
      FAIL() << p;
    } catch (const AssertionError& e) {
      EXPECT_EQ(e.message(), "an abspath should be normalized using abspath_expanduser_unicode");
    }
  }
}

TEST(DiskStats, EntriesAreConsistentAndAReservationFloorsAtZero) {
  TempDir dir;
  DiskStats s = get_disk_stats(dir.str());
  EXPECT_GT(s.total, 0u);
  EXPECT_EQ(s.used, s.total - s.free_for_root);
  EXPECT_LE(s.free_for_nonroot, s.free_for_root);
  EXPECT_EQ(s.avail, s.free_for_nonroot);
  // The two calls read the file system separately; the extra 1000000 bytes leave room for space
  // freed in between.
  EXPECT_EQ(get_disk_stats(dir.str(), s.free_for_nonroot + 1000000).avail, 0u);
  // An unchecked unsigned subtraction would wrap here to the free space plus one, so the two
  // values have to be compared first.
  EXPECT_EQ(get_disk_stats(dir.str(), UINT64_MAX).avail, 0u);
  EXPECT_THROW(get_disk_stats((dir / "missing").string()), OSError);
}

TEST(DiskStats, AvailableSpaceNeverFails) {
  TempDir dir;
  EXPECT_TRUE(get_available_space(dir.str(), 0).has_value());
  EXPECT_EQ(get_available_space(dir.str(), 0, unknown_disk_stats()), std::nullopt);
  {
    LoopLines log;
    EXPECT_EQ(get_available_space((dir / "missing").string(), 0), 0u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"OS call to get disk statistics failed"});
  }
  DiskStatsSource fake = [](const std::string&, uint64_t reserved) -> std::optional<DiskStats> {
    DiskStats s;
    s.avail = 1000 - reserved;
    return s;
  };
  // 1000 - 10 = 990 shows that the reservation reaches the source and is not subtracted a second
  // time, which would give 980.
  EXPECT_EQ(get_available_space("/any", 10, fake), 990u);
}

// The bytes the system holds for the anonymous file that `dir` holds
// (found through this process's open descriptors).
std::string on_disk(const fs::path& dir) {
  // Each entry is a link to what the descriptor has open, and an unlinked file still shows its
  // former directory there. The added "/" stops a directory whose name merely begins the same from
  // matching. Opening the entry starts at offset 0 and leaves the file object's own position
  // alone.
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir.string() + "/")) return read_file(e.path());
  }
  ADD_FAILURE() << "no open file in " << dir;
  return {};
}

// The same size and seed give the same bytes, so a failing run can be repeated.
Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n, 0);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) b.set(i, static_cast<uint8_t>(rng()));
  return b;
}

TEST(EncryptedTemporaryFile, ReadsBackPlaintextButHoldsOnlyCiphertext) {
  TempDir dir;
  EncryptedTemporaryFile f(dir.str());
  Bytes plain = pattern(100, 7);
  f.write(plain);
  EXPECT_EQ(f.tell(), 100u);
  f.seek(37);
  EXPECT_EQ(f.read(10), plain.substr(37, 10));
  EXPECT_EQ(f.tell(), 47u);

  // Nothing has been flushed, so this also needs write() to have handed its bytes to the system
  // before returning.
  std::string disk = on_disk(dir.path());
  ASSERT_EQ(disk.size(), 100u);
  size_t same = 0;
  for (size_t i = 0; i < 100; ++i) same += disk[i] == plain.raw()[i];
  // Unrelated bytes agree once in 256 on average, about 0.4 times in 100, so a limit of 10 leaves
  // ample room for chance.
  EXPECT_LT(same, 10u);

  // Another file has another key.
  TempDir dir2;
  EncryptedTemporaryFile g(dir2.str());
  g.write(plain);
  EXPECT_NE(on_disk(dir2.path()), disk);
}

TEST(EncryptedTemporaryFile, AnySplitOfAccessesSeesTheSameBytes) {
  TempDir dir;
  EncryptedTemporaryFile f(dir.str());
  Bytes model = pattern(5000, 1);
  f.write(model);
  std::mt19937 rng(2);
  for (int round = 0; round < 200; ++round) {
    size_t at = rng() % 5000, n = rng() % 300;
    // Keeps each write inside the 5000 bytes, so the size stays fixed and no holes appear. `n` can
    // be 0, which covers empty writes.
    n = std::min(n, 5000 - at);
    Bytes piece = pattern(n, static_cast<uint32_t>(round + 100));
    f.seek(static_cast<int64_t>(at));
    f.write(piece);
    for (size_t i = 0; i < n; ++i) model.set(at + i, piece[i]);
  }
  f.seek(0);
  EXPECT_EQ(f.read(), model);
  // 15, 16 and 17 lie around the edge of a 16-byte AES block. At 4999 only one byte is left, and
  // both read() and substr() cut the 33 short.
  for (size_t at : {0u, 1u, 15u, 16u, 17u, 4095u, 4999u}) {
    f.seek(static_cast<int64_t>(at));
    EXPECT_EQ(f.read(33), model.substr(at, 33)) << at;
  }
  // A reader and a writer taking turns, each going on where it stopped,
  // as a download lands while a client reads elsewhere.
  uint64_t reading = 100, writing = 3000;
  // The reader covers 100 to 1550 and the writer 3000 to 4550, so they never meet. Each seek
  // returns to where that side stopped, letting both kept key streams continue.
  for (int i = 0; i < 50; ++i) {
    f.seek(static_cast<int64_t>(reading));
    EXPECT_EQ(f.read(29), model.substr(reading, 29)) << reading;
    reading += 29;
    Bytes piece = pattern(31, static_cast<uint32_t>(500 + i));
    f.seek(static_cast<int64_t>(writing));
    f.write(piece);
    for (size_t k = 0; k < piece.size(); ++k) model.set(writing + k, piece[k]);
    writing += piece.size();
  }
  f.seek(0);
  EXPECT_EQ(f.read(), model);
  // Sequential pieces that continue one another, then a write that
  // continues the last read.
  f.seek(7);
  // The loop takes 109 reads of 37 bytes, 4033 in all, and ends at offset 4040.
  Bytes pieces;
  while (pieces.size() < 4000) pieces += f.read(37);
  EXPECT_EQ(pieces, model.substr(7, pieces.size()));
  // The last write ended at 4550, so a write at 4040 continues the read and not the writer's kept
  // key stream.
  uint64_t at = f.tell();
  f.write("continued"_b);
  f.seek(static_cast<int64_t>(at) - 3);
  EXPECT_EQ(f.read(12), model.substr(at - 3, 3) + "continued"_b);
}

TEST(EncryptedTemporaryFile, SeekTruncateAndClose) {
  TempDir dir;
  EncryptedTemporaryFile f(dir.str());
  f.write("hello world"_b);
  // 11 - 5 = 6, the start of "world".
  EXPECT_EQ(f.seek(-5, SEEK_END), 6u);
  EXPECT_EQ(f.read(), "world"_b);
  EXPECT_EQ(f.read(), Bytes());
  EXPECT_EQ(f.seek(-3, SEEK_CUR), 8u);
  // 8 - 100 is negative; the refused seek must leave the position at 8.
  EXPECT_THROW(f.seek(-100, SEEK_CUR), OSError);
  EXPECT_EQ(f.tell(), 8u);

  // Past the end: the gap reads as some bytes, the data after it exactly.
  f.seek(20);
  // Extends the file to 24 bytes and leaves a hole from 11 to 19, whose content is not checked.
  f.write("tail"_b);
  f.seek(0);
  Bytes all = f.read();
  ASSERT_EQ(all.size(), 24u);
  EXPECT_EQ(all.substr(0, 11), "hello world"_b);
  EXPECT_EQ(all.substr(20), "tail"_b);

  // Shrinking leaves the position at 24, beyond the new end, hence the seek before reading.
  f.truncate(5);
  EXPECT_EQ(f.tell(), 24u);
  f.seek(0);
  EXPECT_EQ(f.read(), "hello"_b);
  // Growing adds three bytes of undefined content, so only the count is checked.
  f.truncate(8);
  f.seek(0);
  EXPECT_EQ(f.read(100).size(), 8u);
  EXPECT_EQ(f.read(-1), Bytes());

  f.flush();
  f.close();
  EXPECT_TRUE(f.closed());
  EXPECT_THROW(f.read(), ValueError);
  EXPECT_THROW(f.write("x"_b), ValueError);
  EXPECT_THROW(f.tell(), ValueError);
  // Closing twice is allowed, unlike reading, writing or tell() after a close.
  f.close();
}

// A large file's descriptor is closed on a thread of its own: the file is
// closed at once all the same, and the directory can be used again.
TEST(EncryptedTemporaryFile, LargeFileIsClosedAtOnce) {
  TempDir dir;
  EncryptedTemporaryFile f(dir.str());
  // Gives the file a size of 64 MiB without writing that much data; the write that follows fills
  // its last four bytes.
  f.truncate(uint64_t{64} << 20);
  f.seek(-4, SEEK_END);
  f.write("tail"_b);
  f.close();
  EXPECT_TRUE(f.closed());
  EXPECT_THROW(f.read(), ValueError);
  EXPECT_THROW(f.seek(0), ValueError);
  f.close();
  // A new file in the same directory must work whether or not the first descriptor has been closed
  // by then.
  EncryptedTemporaryFile g(dir.str());
  g.write("next"_b);
  g.seek(0);
  EXPECT_EQ(g.read(), "next"_b);
}

}  // namespace
}  // namespace orvanta::util
