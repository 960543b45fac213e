/*
 * Opens files in temporary directories again and again with different targets and updaters, and
 * checks the stored version, the tables and the exact error texts of get_db. The last two tests
 * exercise the statement and transaction wrappers directly. The shared scripts build on each
 * other: kV1 makes version 1, kToV2 needs its things table, and kToV3 follows.
 */
#include "orvanta/util/dbutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "platform/testing/temp_dir.h"
#include "platform/testing/thrown.h"

namespace orvanta::util {
namespace {

using platform::testing::TempDir;
using platform::testing::thrown_text;
using platform::testing::write_file;
using ::testing::HasSubstr;

// The schema leaves the version table empty because get_db inserts the row itself. Tests pair the
// same schema with higher targets, which works since it runs only for files without tables.
const CreateVersion kV1{
    "CREATE TABLE version (version INTEGER);"
    "CREATE TABLE things (id INTEGER PRIMARY KEY, name TEXT);",
    1};

// Each script must store its new version; get_db only counts it in memory.
const std::string kToV2 =
    "ALTER TABLE things ADD COLUMN size INTEGER;"
    "UPDATE version SET version = 2;";
const std::string kToV3 =
    "CREATE TABLE more (x INTEGER);"
    "UPDATE version SET version = 3;";

int64_t stored_version(Connection& db) {
  auto st = db.prepare("SELECT version FROM version");
  EXPECT_TRUE(st.step());
  return st.column_int64(0);
}

// The count is 0 or 1, as a table name is unique within a database.
bool has_table(Connection& db, const std::string& name) {
  auto st = db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
  st.bind(1, name);
  st.step();
  return st.column_int64(0) == 1;
}

TEST(GetDb, CreatesANewDatabaseAtTheTargetVersion) {
  TempDir dir;
  std::string path = (dir / "backupdb.sqlite").string();
  Connection db = get_db(path, {kV1.schema, 1});
  EXPECT_EQ(stored_version(db), 1);
  EXPECT_TRUE(has_table(db, "things"));
  auto fk = db.prepare("PRAGMA foreign_keys");
  fk.step();
  EXPECT_EQ(fk.column_int64(0), 1);
}

TEST(GetDb, UpgradesStepByStepAndRefusesAVersionItCannotReach) {
  TempDir dir;
  std::string path = (dir / "db.sqlite").string();
  // The returned connection is a temporary and closes at once, leaving a version 1 file behind.
  get_db(path, kV1);
  {
    Connection db = get_db(path, {kV1.schema, 2}, {{2, kToV2}});
    EXPECT_EQ(stored_version(db), 2);
    // Names the size column, so it succeeds only if kToV2 really ran.
    db.execute_script("INSERT INTO things (name, size) VALUES ('a', 5)");
  }
  // The file is at 2 and there is no script for 3, so no upgrade starts and the final version
  // check throws.
  EXPECT_EQ(thrown_text<DBError>([&] {
              get_db(path, {kV1.schema, 3}, {{2, kToV2}}, false, "backupdb");
            }),
            "Unable to handle backupdb version 2");
  // A version newer than the program's is refused too.
  Connection db = get_db(path, {kV1.schema, 3}, {{2, kToV2}, {3, kToV3}});
  // Only kToV3 ran this time: repeating kToV2 would have failed on the duplicate size column.
  EXPECT_EQ(stored_version(db), 3);
  EXPECT_EQ(thrown_text<DBError>([&] { get_db(path, kV1); }), "Unable to handle db version 3");
}

TEST(GetDb, JustCreateStopsBeforeUpgrades) {
  TempDir dir;
  std::string path = (dir / "db.sqlite").string();
  get_db(path, kV1);
  Connection db = get_db(path, {kV1.schema, 2}, {{2, kToV2}}, true);
  // The target was 2 and its script was supplied, yet just_create returns before either is looked
  // at.
  EXPECT_EQ(stored_version(db), 1);
}

TEST(GetDb, AFailedUpgradeLeavesTheDatabaseAtItsVersion) {
  TempDir dir;
  std::string path = (dir / "db.sqlite").string();
  get_db(path, kV1);
  // The second script fails half-way, after its first statement.
  const std::string broken = "CREATE TABLE half (x); UPDATE version SET version = 3; BOGUS;";
  // The message names version 1, where the transaction began, although the step to 2 had succeeded
  // before the failure.
  EXPECT_THAT(thrown_text<DBError>([&] {
                get_db(path, {kV1.schema, 3}, {{2, kToV2}, {3, broken}});
              }),
              HasSubstr("Unable to upgrade db file " + path + " from version 1: "));
  // Opening with target 1 succeeds only if the stored version was rolled back as well.
  Connection db = get_db(path, kV1);
  EXPECT_EQ(stored_version(db), 1);
  EXPECT_FALSE(has_table(db, "half"));
  // Not even the first, successful, step stays: nothing is half-upgraded.
  auto cols = db.prepare("SELECT count(*) FROM pragma_table_info('things') WHERE name = 'size'");
  cols.step();
  EXPECT_EQ(cols.column_int64(0), 0);
}

TEST(GetDb, AFailedCreationLeavesNothingAndIsRetried) {
  TempDir dir;
  std::string path = (dir / "db.sqlite").string();
  // The first CREATE TABLE is valid and runs; the second is a syntax error. The test therefore
  // needs a real rollback and not just a refused script.
  const CreateVersion broken{"CREATE TABLE version (version INTEGER); CREATE TABLE oops (;", 1};
  EXPECT_THAT(thrown_text<DBError>([&] { get_db(path, broken); }),
              HasSubstr("Unable to create/open db file " + path + ": "));
  // The file exists now, without tables: the next open creates it anew.
  ASSERT_TRUE(std::filesystem::exists(path));
  // The schema creates the version table again, which would fail if the one from the broken
  // attempt had survived.
  Connection db = get_db(path, kV1);
  EXPECT_EQ(stored_version(db), 1);
  EXPECT_FALSE(has_table(db, "oops"));
}

TEST(GetDb, AnEmptyFileIsANewDatabase) {
  TempDir dir;
  std::string path = (dir / "db.sqlite").string();
  // SQLite takes a zero-byte file for a database without tables, so get_db creates it although the
  // file exists.
  write_file(path, "");
  Connection db = get_db(path, kV1);
  EXPECT_EQ(stored_version(db), 1);
}

TEST(GetDb, UnusableFiles) {
  TempDir dir;
  std::string junk = (dir / "junk.sqlite").string();
  // SQLite reads the header only when a statement needs it, so opening succeeds and the failure is
  // reported as unusable, not as unable to open.
  write_file(junk, std::string(4096, 'x'));
  EXPECT_EQ(thrown_text<DBError>([&] { get_db(junk, kV1); }),
            "db file is unusable: file is not a database");

  std::string other = (dir / "other.sqlite").string();
  {
    // Opened without get_db to get a file that has tables but no version table. The Connection
    // takes over the handle and closes it at the end of the block.
    sqlite3* raw = nullptr;
    sqlite3_open(other.c_str(), &raw);
    Connection db(raw);
    db.execute_script("CREATE TABLE unrelated (x)");
  }
  // Having a table, the file is not created anew, and reading the version fails.
  EXPECT_EQ(thrown_text<DBError>([&] { get_db(other, kV1); }),
            "db file is unusable: no such table: version");

  std::string empty_version = (dir / "empty.sqlite").string();
  {
    sqlite3* raw = nullptr;
    sqlite3_open(empty_version.c_str(), &raw);
    Connection db(raw);
    // Here the table exists without a row, so the error comes from read_version itself.
    db.execute_script("CREATE TABLE version (version INTEGER)");
  }
  EXPECT_THAT(thrown_text<DBError>([&] { get_db(empty_version, kV1); }),
              HasSubstr("db file is unusable: "));

  // SQLite creates a missing file but not a missing directory, so the open itself fails.
  std::string nowhere = (dir / "missing" / "db.sqlite").string();
  EXPECT_EQ(thrown_text<DBError>([&] { get_db(nowhere, kV1); }),
            "Unable to create/open db file " + nowhere + ": unable to open database file");
}

TEST(Statement, BindsAndReadsEachKind) {
  TempDir dir;
  Connection db = get_db((dir / "db.sqlite").string(), kV1);
  db.execute_script("CREATE TABLE v (i INTEGER, r REAL, t TEXT, b BLOB, n)");
  auto ins = db.prepare("INSERT INTO v VALUES (?, ?, ?, ?, ?)");
  // The values expose lossy handling: 1 << 40 does not fit 32 bits, the text has a two-byte
  // character, and the blob starts with a NUL that would end a C string.
  ins.bind(1, int64_t{1} << 40).bind(2, 1.5).bind(3, "caf\xc3\xa9").bind(4, "\x00\xff"_b);
  ins.bind(5, std::nullopt);
  // An INSERT yields no rows, so false means it ran to completion.
  EXPECT_FALSE(ins.step());
  EXPECT_EQ(db.changes(), 1);
  auto sel = db.prepare("SELECT i, r, t, b, n FROM v");
  ASSERT_TRUE(sel.step());
  EXPECT_EQ(sel.column_int64(0), int64_t{1} << 40);
  EXPECT_EQ(sel.column_double(1), 1.5);
  EXPECT_EQ(sel.column_text(2), "caf\xc3\xa9");
  EXPECT_EQ(sel.column_blob(3), "\x00\xff"_b);
  EXPECT_TRUE(sel.column_is_null(4));
  EXPECT_FALSE(sel.step());
  EXPECT_THROW(db.prepare("SELECT nope FROM v"), SQLiteError);
  EXPECT_THROW(db.execute_script("INSERT INTO missing VALUES (1)"), SQLiteError);
}

TEST(Transaction, RollsBackUnlessCommitted) {
  TempDir dir;
  Connection db = get_db((dir / "db.sqlite").string(), kV1);
  {
    Transaction t(db);
    db.execute_script("INSERT INTO things (name) VALUES ('lost')");
  }
  {
    // Beginning again also shows that the rollback ended the first transaction, since a nested
    // BEGIN would fail.
    Transaction t(db);
    db.execute_script("INSERT INTO things (name) VALUES ('kept')");
    t.commit();
  }
  // group_concat joins all names, so a surviving first row would show up as an additional name
  // beside kept.
  auto st = db.prepare("SELECT group_concat(name) FROM things");
  st.step();
  EXPECT_EQ(st.column_text(0), "kept");
}

}  // namespace
}  // namespace orvanta::util
