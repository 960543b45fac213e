/*
 * Tests the backup database against a real file in a temporary directory, along with the check
 * schedule, the directory key and the elapsed-time text. The fixture's open() gives the database a
 * clock and a random source that read the fixture's fields, so a test moves time or changes the
 * draw by assigning to them. Database tests record an upload or a directory first, then ask about
 * it with the same or a changed status. Where the answers cannot show what is stored, a test
 * queries the tables through the connection.
 */
#include "orvanta/scripts/backup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "orvanta/util/base32.h"

namespace orvanta::scripts {
namespace {

namespace fs = std::filesystem;

class BackupDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of one another's
    // database.
    dir_ = fs::temp_directory_path() /
           ("backupdb-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process that had the same id may have left a directory behind; an old database in it would
    // make paths known too early.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Both lambdas capture the fixture rather than the local `db`, so they stay valid once it is
  // returned by value.
  BackupDB open() {
    BackupDB db((dir_ / "backupdb.sqlite").string());
    db.now = [this] { return now_; };
    db.random = [this] { return dice_; };
    return db;
  }

  fs::path dir_;
  double now_ = 1'700'000'000;
  double dice_ = 0.5;
};

TEST(CheckProbability, NeverBeforeThirtyDaysAlwaysAfterSixty) {
  EXPECT_EQ(check_probability(0), 0);
  EXPECT_EQ(check_probability(30 * kDay), 0);
  // Halfway up the slope: (45 - 30) / (60 - 30) = 0.5.
  EXPECT_DOUBLE_EQ(check_probability(45 * kDay), 0.5);
  EXPECT_EQ(check_probability(60 * kDay), 1);
  EXPECT_EQ(check_probability(600 * kDay), 1);
}

TEST_F(BackupDBTest, AFileIsKnownUntilItsSizeOrTimeStampsChange) {
  BackupDB db = open();
  EXPECT_FALSE(db.check_file("/a", 5, 10, 11, true).filecap);
  db.did_upload("URI:CHK:a", "/a", 5, 10, 11);
  auto known = db.check_file("/a", 5, 10, 11, true);
  EXPECT_EQ(known.filecap, "URI:CHK:a");
  EXPECT_FALSE(known.should_check);

  // The first three cases change one value of the status; the last keeps the status but does not
  // use time stamps, which must drop the row as well.
  struct Case {
    int64_t size, mtime, ctime;
    bool timestamps;
  } changed[] = {{6, 10, 11, true}, {5, 12, 11, true}, {5, 10, 13, true}, {5, 10, 11, false}};
  for (const Case& c : changed) {
    // Recorded again for each case, since the mismatch of the case before has dropped the row.
    db.did_upload("URI:CHK:a", "/a", 5, 10, 11);
    EXPECT_FALSE(db.check_file("/a", c.size, c.mtime, c.ctime, c.timestamps).filecap);
    // The row is gone: even the old status is unknown now.
    EXPECT_FALSE(db.check_file("/a", 5, 10, 11, true).filecap);
  }
}

TEST_F(BackupDBTest, AFileWhoseCapabilityOrUploadRecordIsGoneIsUnknownAndForgotten) {
  BackupDB db = open();
  for (const std::string table : {"caps", "last_upload"}) {
    const std::string path = "/" + table;
    db.did_upload("URI:CHK:" + table, path, 5, 10, 11);
    const int64_t fileid = db.check_file(path, 5, 10, 11, true).fileid;
    // Leaves the local_files row pointing at a record that no longer exists in one of the two
    // tables.
    db.connection().prepare("DELETE FROM " + table + " WHERE fileid = ?").bind(1, fileid).step();
    EXPECT_FALSE(db.check_file(path, 5, 10, 11, true).filecap) << table;
    // An empty answer alone could mean that the row was skipped; the count shows that the lookup
    // deleted it.
    auto rows = db.connection().prepare("SELECT count(*) FROM local_files WHERE path = ?");
    rows.bind(1, path).step();
    EXPECT_EQ(rows.column_int64(0), 0) << table;
  }
}

TEST_F(BackupDBTest, OldEntriesAreCheckedByTheirAgeAndAHealthyCheckRenewsThem) {
  BackupDB db = open();
  db.did_upload("URI:CHK:a", "/a", 5, 10, 11);
  std::string dirhash = backup_dirhash({{"a", "URI:CHK:a"}});
  db.did_create("URI:DIR2-CHK:d", dirhash);

  now_ += 44 * kDay;  // probability just under one half
  EXPECT_FALSE(db.check_file("/a", 5, 10, 11, true).should_check);
  EXPECT_FALSE(db.check_directory({{"a", "URI:CHK:a"}}).should_check);
  // At 44 days the chance was (44 - 30) / 30, about 0.47 and below the draw of 0.5; at 46 days it
  // is about 0.53, so both entries fall due.
  now_ += 2 * kDay;
  auto file = db.check_file("/a", 5, 10, 11, true);
  auto dir = db.check_directory({{"a", "URI:CHK:a"}});
  EXPECT_TRUE(file.should_check);
  EXPECT_TRUE(dir.should_check);
  EXPECT_EQ(dir.dircap, "URI:DIR2-CHK:d");

  db.did_check_file_healthy(file.fileid);
  db.did_check_directory_healthy("URI:DIR2-CHK:d");
  dice_ = 0;  // any probability above zero would check
  // The healthy check set the age back to 0, where the chance is 0, and a draw of 0 must not count
  // as below it.
  EXPECT_FALSE(db.check_file("/a", 5, 10, 11, true).should_check);
  EXPECT_FALSE(db.check_directory({{"a", "URI:CHK:a"}}).should_check);
}

TEST_F(BackupDBTest, TwoPathsOfOneCapabilityShareItsRow) {
  BackupDB db = open();
  db.did_upload("URI:CHK:same", "/a", 1, 1, 1);
  db.did_upload("URI:CHK:same", "/b", 1, 1, 1);
  EXPECT_EQ(db.check_file("/a", 1, 1, 1, true).fileid, db.check_file("/b", 1, 1, 1, true).fileid);
  auto rows = db.connection().prepare("SELECT count(*) FROM caps");
  rows.step();
  EXPECT_EQ(rows.column_int64(0), 1);
}

TEST(BackupDirhash, DependsOnNamesAndCapabilitiesNotOnOrder) {
  std::string h = backup_dirhash({{"b", "URI:2"}, {"a", "URI:1"}});
  EXPECT_TRUE(util::is_base32_of_length(std::string_view(h), 32));
  // The same names and capabilities, paired the other way round, must give another key.
  EXPECT_NE(h, backup_dirhash({{"a", "URI:2"}, {"b", "URI:1"}}));
  // Netstrings keep a name from running into its capability.
  EXPECT_NE(backup_dirhash({{"ab", "c"}}), backup_dirhash({{"a", "bc"}}));
  EXPECT_NE(backup_dirhash({}), h);
}

TEST(ElapsedText, HoursMinutesSecondsAndDays) {
  EXPECT_EQ(elapsed_text(0), "0:00:00");
  // 3725 = 1 * 3600 + 2 * 60 + 5; minutes and seconds are padded to two digits, hours are not.
  EXPECT_EQ(elapsed_text(3725), "1:02:05");
  EXPECT_EQ(elapsed_text(86400 + 61), "1 day, 0:01:01");
  EXPECT_EQ(elapsed_text(3 * 86400), "3 days, 0:00:00");
}

}  // namespace
}  // namespace orvanta::scripts
