// cp between local paths: classification, decisions and the target map need
// no node (its URL is never asked). Grid copies are tested on a real node in
// tests/system/test_quarn_cp.py.
#include "orvanta/scripts/cp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "orvanta/scripts/run_test_support.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::scripts {
namespace cp_test {

namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::TempDir;
using testing::run_quarn;

TEST(UsableChildName, RefusesNamesThatLeaveTheirDirectory) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL inside "a\0b": as a plain C string it would end at the NUL and be
  // tested as the acceptable name "a".
  for (std::string_view bad : {""sv, "."sv, ".."sv, "a/b"sv, "/"sv, "../x"sv, "a\0b"sv})
    EXPECT_FALSE(usable_child_name(bad)) << bad;
  // "..." and "..x" show that dots are refused only as the whole names "." and "..", not as a
  // prefix.
  for (std::string_view good : {"a"sv, "..."sv, ".hidden"sv, "a b"sv, "..x"sv, "\xc3\xa9"sv})
    EXPECT_TRUE(usable_child_name(good)) << good;
}

// Makes missing parent directories first, so a fixture can name a nested file in one call.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  platform::testing::write_file(path, content);
}

// Every path below `root` (links shown as "name -> target") with the
// content of each file.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator does not enter symlinked directories by default, so a link that points back up
  // the tree cannot make this walk endless.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // Links are tested first because is_regular_file() and is_directory() follow them: a link to a
    // file would otherwise be recorded with its target's content. A fifo ends up as "?" and is
    // never opened, which could block.
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[rel] = read_file(it->path());
    else
      out[rel] = it->is_directory() ? "/" : "?";
  }
  return out;
}

class LocalCp : public ::testing::Test {
 protected:
  // The names clash on purpose: x/a.txt and y/a.txt compete for one target name, and y/f is a
  // directory where t/f is a file.
  LocalCp() {
    fs::create_directories(dir / "node" / "private");
    write_file(dir / "node" / "node.url", "http://127.0.0.1:1/\n");
    write_file(dir / "x" / "a.txt", "a");
    write_file(dir / "x" / "sub" / "b.txt", "b");
    write_file(dir / "y" / "a.txt", "other a");
    write_file(dir / "y" / "f" / "inner", "i");
    fs::create_directories(dir / "t" / "d");
    write_file(dir / "t" / "f", "f");
  }
  testing::Ran cp(std::vector<std::string> args) {
    // Any argument without a leading "-" becomes a path below `dir`, so an option's separate value
    // would be rewritten too. Joining keeps a trailing slash, which the "ends with a slash" cases
    // need.
    for (std::string& a : args)
      if (!a.starts_with("-")) a = (dir / a).string();
    // Inserted after the loop, or "cp" itself would be turned into a path.
    args.insert(args.begin(), {"-d", (dir / "node").string(), "cp"});
    return run_quarn(args);
  }
  TempDir dir;
};

TEST_F(LocalCp, CopiesATreeIntoADirectoryNamedLikeItSkippingLinksAndSpecialFiles) {
  // Resolves to x itself, so a copy that followed links would descend without end.
  fs::create_symlink("..", dir / "x" / "sub" / "loop");
  fs::create_symlink("/etc/passwd", dir / "x" / "passwd");
  ASSERT_EQ(::mkfifo((dir / "x" / "fifo").c_str(), 0600), 0);
  // Neither new nor new/deeper exists yet. The tree x keeps its own name below the target, while
  // the single file y/a.txt lands directly in it.
  auto r = cp({"-r", "x", "y/a.txt", "new/deeper"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Success: files copied\n");
  EXPECT_EQ(snapshot(dir / "new"), (std::map<std::string, std::string>{
                                       {"deeper", "/"},
                                       {"deeper/a.txt", "other a"},
                                       {"deeper/x", "/"},
                                       {"deeper/x/a.txt", "a"},
                                       {"deeper/x/sub", "/"},
                                       {"deeper/x/sub/b.txt", "b"},
                                   }));
}

TEST_F(LocalCp, OneFileReplacesAFileAndKeepsItsMode) {
  ::chmod((dir / "t" / "f").c_str(), 0640);
  auto r = cp({"y/a.txt", "t/f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Success: file copied\n");
  EXPECT_EQ(read_file(dir / "t" / "f"), "other a");
  // Mode 0640 again; a new file created as 0666 under the common umask 022 would show 0644
  // instead.
  EXPECT_EQ(fs::status(dir / "t" / "f").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(LocalCp, VerboseReportsEachStep) {
  auto r = cp({"-v", "-r", "x", "t"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The two directories to make are t/x and t/x/sub, with one file each. A directory is counted
  // once its file is done, hence "1/2 files, 0/2 directories" before "1/2 directories".
  EXPECT_EQ(r.err,
            "examining 1 of 2\nexamining 2 of 2\nexamining 1 of 1\n"  // x, x/sub
            "examining 1 of 2\nexamining 2 of 2\n"                    // t
            "attaching sources to targets, 0 files / 1 dirs in root\n"
            "targets assigned, 2 dirs, 2 files\n"
            "starting copy, 2 files, 2 directories\n"
            "1/2 files, 0/2 directories\n1/2 directories\n"
            "2/2 files, 1/2 directories\n2/2 directories\n");
}

TEST_F(LocalCp, RefusalsLeaveTheTargetAsItWas) {
  fs::create_symlink("d", dir / "linked");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"x", "t"}, "cannot copy directories without --recursive\n"},
      {{"x/a.txt", "y/a.txt", "t"},
       "cannot copy multiple files with the same name into the same target directory\n"},
      // A file is never replaced by a directory.
      {{"-r", "y/f", "t"}, "cannot copy directory into a file\n"},
      {{"x/a.txt", "y/a.txt", "t/f"}, "copying multiple things requires target be a directory\n"},
      {{"-r", "x", "t/f"}, "cannot copy directory into a file\n"},
      {{"x/a.txt", "t/f/"}, "target is not a directory, but ends with a slash\n"},
      {{"x/a.txt/", "t"},
       "source '" + (dir / "x/a.txt/").string() + "' is not a directory, but ends with a slash\n"},
      {{"x/none", "t"}, "No such file or directory '" + (dir / "x/none").string() + "'\n"},
      {{"fifo", "t"},
       "source '" + (dir / "fifo").string() +
           "' is neither a file nor a directory, I can't handle it\n"},
  };
  // Covers the sources and the node directory as well as the target. One snapshot serves all
  // cases, since each must leave the tree unchanged for the next.
  const auto before = snapshot(dir.path());
  for (const Case& c : cases) {
    auto r = cp(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(dir.path()), before) << c.err;
  }
}

// Nor a directory by a file.
TEST_F(LocalCp, AFileInTheDirectoryOfItsNameIsRefused) {
  // Here the clash is between a source file and the directory already at t/d, yet the message is
  // the one for two sources of the same name.
  write_file(dir / "z" / "d", "would replace t/d");
  const auto before = snapshot(dir / "t");
  auto r = cp({"-r", "x", "z/d", "t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "cannot copy multiple files with the same name into the same target directory\n");
  EXPECT_EQ(snapshot(dir / "t"), before);  // not even t/x was made
}

TEST_F(LocalCp, ATargetDirectoryHoldingALinkIsRefused) {
  // The link has the very name the copy would write, so writing through it would reach a file
  // outside the target directory.
  fs::create_symlink("/etc/passwd", dir / "t" / "a.txt");
  auto r = cp({"x/a.txt", "t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is neither a file nor a directory"), std::string::npos) << r.err;
  EXPECT_EQ(fs::read_symlink(dir / "t" / "a.txt"), "/etc/passwd");
}

TEST_F(LocalCp, TooFewArgumentsIsAUsageError) {
  auto r = cp({"x"});
  EXPECT_EQ(r.status, 1);
  // Usage errors are expected on standard output, unlike the refusals above, whose text is on the
  // error stream.
  EXPECT_NE(r.out.find(":  cp requires at least two arguments\n"), std::string::npos) << r.out;
}

}  // namespace cp_test
}  // namespace orvanta::scripts
