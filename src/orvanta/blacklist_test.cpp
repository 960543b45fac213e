/*
 * Runs the access blacklist against real files in a temporary directory, then the node wrapper
 * that refuses content. The blacklist tests write a list, build a Blacklist on its path and look
 * storage indexes up, editing, breaking or deleting the file between lookups to see that answers
 * follow the disk. Parse failures are observed both as ValueError and as events in the
 * process-wide log. The last test wraps an immutable file node and separates the calls that still
 * answer from those that throw FileProhibited.
 */
#include "orvanta/blacklist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "orvanta/immutable/filenode.h"
#include "orvanta/util/async_test_support.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/log.h"
#include "platform/testing/temp_dir.h"

namespace orvanta {
namespace {

using platform::testing::write_file;
using ::testing::HasSubstr;

const StorageIndex SI_A(Bytes(16, 'a'));
const StorageIndex SI_B(Bytes(16, 'b'));
// Gives the text form a list line starts with; the same text is expected in the log message about
// a prohibited access.
std::string b32(BytesView si) { return to_text(util::si_b2a(si)); }
std::string b32(const StorageIndex& si) { return b32(si.view()); }

// Searches the process-wide log, so a matching event left by an earlier test in the same process
// also counts.
bool logged(const std::string& text) {
  for (const auto& e : log::EventLog::global().recent())
    if (e.text().find(text) != std::string::npos) return true;
  return false;
}

// Each test gets a new directory. The list does not exist until a test writes it, and dir must
// stay declared before path, which is built from it.
class BlacklistFile : public ::testing::Test {
 protected:
  platform::testing::TempDir dir;
  std::filesystem::path path = dir / "access.blacklist";
};

TEST_F(BlacklistFile, ListsStorageIndexesWithTheRestOfTheLineAsReason) {
  // SI_B stands only in a comment, so it must not be listed. The entry for SI_A is indented and
  // ends in blanks and a carriage return: these are trimmed, while the spaces inside the reason
  // stay.
  write_file(path, "# a comment " + b32(SI_B) + " not listed\n\n   \n  " + b32(SI_A) +
                       " \t taken down on request \r\n");
  Blacklist bl(path.string());
  EXPECT_EQ(bl.check_storageindex(SI_A), "taken down on request"_b);
  EXPECT_EQ(bl.check_storageindex(SI_B), std::nullopt);
  EXPECT_EQ(bl.check_storageindex(std::nullopt), std::nullopt);
  EXPECT_TRUE(
      logged("blacklist prohibited access to SI '" + b32(SI_A) + "': 'taken down on request'"));
}

TEST_F(BlacklistFile, NoFileListsNothing) {
  Blacklist bl(path.string());
  EXPECT_EQ(bl.check_storageindex(SI_A), std::nullopt);
}

TEST_F(BlacklistFile, FollowsEditsAndDeletionWithoutARestart) {
  // An index takes 26 base32 characters, so this line and the next version are both 31 bytes long.
  write_file(path, b32(SI_A) + " one\n");
  Blacklist bl(path.string());
  EXPECT_EQ(bl.check_storageindex(SI_A), "one"_b);

  // Same size, well within one second: only a fine modification time tells.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_file(path, b32(SI_B) + " two\n");
  EXPECT_EQ(bl.check_storageindex(SI_A), std::nullopt);
  EXPECT_EQ(bl.check_storageindex(SI_B), "two"_b);

  // Deleting the file must drop entries already loaded, not leave the last good list in force.
  std::filesystem::remove(path);
  EXPECT_EQ(bl.check_storageindex(SI_B), std::nullopt);

  write_file(path, b32(SI_B) + " back\n");
  EXPECT_EQ(bl.check_storageindex(SI_B), "back"_b);
}

// The third case alters only the last character: 26 characters carry 130 bits for 128 bits of
// data, and a final b sets one of the two spare bits. The fourth decodes well, but to 20 bytes.
TEST_F(BlacklistFile, ABrokenLineFailsEveryLookupUntilFixed) {
  struct Case {
    std::string what, line;
  } cases[] = {
      {"no reason", b32(SI_B)},
      {"not base32", "0123456789abcdef0123456789 reason"},
      {"not canonical", b32(SI_B).substr(0, 25) + "b reason"},
      {"not 16 bytes", b32(Bytes(20, 'b')) + " reason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path, "# header\n" + b32(SI_A) + " first\n" + c.line + "\n");
    EXPECT_THAT([&] { Blacklist bl(path.string()); },
                ::testing::ThrowsMessage<ValueError>(HasSubstr("access.blacklist line 3: ")));
  }
  EXPECT_TRUE(logged("unparseable blacklist file"));

  write_file(path, b32(SI_A) + " first\n");
  Blacklist bl(path.string());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // SI_A's own line is still good here, yet looking it up throws, because one broken line fails
  // the whole list.
  write_file(path, b32(SI_A) + " first\n" + b32(SI_B) + "\n");
  EXPECT_THROW(bl.check_storageindex(SI_A), ValueError);
  // The failure is not remembered as a read: it fails again, and the lines
  // before the broken one still count once the file is fixed.
  EXPECT_THROW(bl.check_storageindex(SI_A), ValueError);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_file(path, b32(SI_A) + " first\n" + b32(SI_B) + " second\n");
  EXPECT_EQ(bl.check_storageindex(SI_B), "second"_b);
}

TEST_F(BlacklistFile, TheLoopRereadsAnEditBeforeAnyLookup) {
  util::testing::Loop l;
  write_file(path, b32(SI_A) + " first\n");
  Blacklist bl(path.string());
  bl.watch(l.io.get_executor());
  bool reread_failed = false;
  // The callback holds a reference to the local flag, so it has to be unsubscribed before the test
  // returns. Once true, the flag stays true through later unrelated events.
  const auto id = log::EventLog::global().subscribe([&](const log::Event& e) {
    reread_failed =
        reread_failed || e.text().find("unparseable blacklist file") != std::string::npos;
  });
  write_file(path, b32(SI_B) + "\n");
  // Nothing looks the list up: the loop's own read finds the broken line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!reread_failed && std::chrono::steady_clock::now() < deadline) {
    // poll() runs only what is ready and does not block; the short sleep keeps the wait from
    // spinning.
    l.io.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  log::EventLog::global().unsubscribe(id);
  EXPECT_TRUE(reread_failed);
  // The failure is the next lookup's too.
  EXPECT_THROW(bl.check_storageindex(SI_A), ValueError);
  // The file grows from 27 to 34 bytes, so this edit shows in its size even if the times are
  // close.
  write_file(path, b32(SI_B) + " second\n");
  EXPECT_EQ(bl.check_storageindex(SI_B), "second"_b);
}

TEST_F(BlacklistFile, AListBehindASymbolicLinkIsFollowedToo) {
  // The link's target can be replaced where no notification is watched:
  // every lookup compares the file's stamp instead.
  platform::testing::TempDir elsewhere;
  write_file(elsewhere / "list", b32(SI_A) + " one\n");
  std::filesystem::create_symlink(elsewhere / "list", path);
  Blacklist bl(path.string());
  EXPECT_EQ(bl.check_storageindex(SI_A), "one"_b);
  write_file(elsewhere / "list.new", b32(SI_B) + " two\n");
  // The rename replaces the target while the link at path stays as it was; both versions are 31
  // bytes.
  std::filesystem::rename(elsewhere / "list.new", elsewhere / "list");
  EXPECT_EQ(bl.check_storageindex(SI_A), std::nullopt);
  EXPECT_EQ(bl.check_storageindex(SI_B), "two"_b);
}

TEST(ProhibitedNode, AnswersIdentityAndRefusesContentAtOnce) {
  util::testing::Loop l;
  auto cap = std::make_shared<CHKFileURI>(ReadKey(Bytes(16, 'k')), Bytes(32, 'u'), 3, 10, 1234);
  // Null collaborators are enough, since nothing in this test gets as far as reading content.
  auto file = std::make_shared<immutable::ImmutableFileNode>(
      cap, nullptr, nullptr, std::weak_ptr<immutable::downloader::ITerminator>(),
      std::weak_ptr<History>(), l.clock);
  ProhibitedNode n(file, "court order"_b);

  EXPECT_EQ(n.get_uri(), cap->to_string());
  EXPECT_EQ(n.get_readonly_uri(), cap->to_string());
  EXPECT_EQ(n.get_write_uri(), std::nullopt);
  EXPECT_EQ(n.get_storage_index(), cap->storage_index());
  EXPECT_EQ(n.get_verify_cap()->to_string(), cap->get_verify_cap()->to_string());
  EXPECT_TRUE(n.is_readonly());
  EXPECT_FALSE(n.is_mutable());
  EXPECT_FALSE(n.is_unknown());
  EXPECT_TRUE(n.is_alleged_immutable());
  // The size is withheld, although the identity calls above answer from the capability.
  EXPECT_EQ(n.get_size(), std::nullopt);
  EXPECT_NO_THROW(n.raise_error());
  // A check is not refused: it completes normally with a null result.
  auto checked = l.spawn(n.check(nullptr));
  ASSERT_TRUE(checked->ok()) << checked->text();
  EXPECT_EQ(*checked->value, nullptr);

  // The calls themselves throw: nothing is started that could read.
  EXPECT_THAT([&] { (void)n.download_best_version(); },
              ::testing::ThrowsMessage<FileProhibited>("Access Prohibited: court order"));
  EXPECT_THROW((void)n.get_best_readable_version(), FileProhibited);
  EXPECT_THROW((void)n.read(nullptr), FileProhibited);
  EXPECT_THROW((void)n.overwrite(nullptr), FileProhibited);
  EXPECT_THROW((void)n.get_servermap("MODE_READ"), FileProhibited);
  EXPECT_THROW((void)n.get_writekey(), FileProhibited);
  // Caught by hand because the reason and the type name are examined as well as the exception's
  // type.
  try {
    (void)n.modify(nullptr);
    FAIL() << "modify() did not throw";
  } catch (const FileProhibited& e) {
    EXPECT_EQ(e.reason(), "court order"_b);
    EXPECT_EQ(e.type_name(), "orvanta.blacklist.FileProhibited");
  }
}

}  // namespace
}  // namespace orvanta
