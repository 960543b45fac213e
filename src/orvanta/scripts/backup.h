// The backup command and its database.
//
// `backup FROM ALIAS:TO` mirrors a local tree as immutable directories on the
// grid, links it under TO/Archives/<UTC time> and as TO/Latest. The database
// (private/backupdb.sqlite) remembers which local file (path, size, time
// stamps) became which file capability and which directory contents became
// which directory, so unchanged files and sub-trees are reused; old entries
// are checked again on a probabilistic schedule instead of being trusted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/scripts/runner.h"
#include "orvanta/util/dbutil.h"

namespace orvanta::scripts {

inline constexpr double kDay = 86400;
// An entry younger than this (since its upload or last healthy check) is
// never checked, one older than ALWAYS_CHECK_AFTER always.
inline constexpr double NO_CHECK_BEFORE = 30 * kDay;
inline constexpr double ALWAYS_CHECK_AFTER = 60 * kDay;

// The chance that an entry of this age is checked: 0 up to NO_CHECK_BEFORE,
// rising linearly to 1 at ALWAYS_CHECK_AFTER.
double check_probability(double age);

class BackupDB {
 public:
  // Opens (creating or upgrading) the database; DBError when it cannot.
  explicit BackupDB(const std::string& dbfile);

  // The clock (seconds since the epoch) and the uniform random source in
  // [0, 1) of the check schedule; tests replace them.
  std::function<double()> now;
  std::function<double()> random;

  struct FileAnswer {
    std::optional<std::string> filecap;  // none: upload it
    bool should_check = false;
    int64_t fileid = 0;
  };
  // What is known of the local file with this absolute path and status.
  // A row whose size or time stamps differ (or any row when timestamps are
  // not used) is dropped and the file counts as unknown.
  FileAnswer check_file(const std::string& path, int64_t size, int64_t mtime, int64_t ctime,
                        bool use_timestamps);
  void did_upload(const std::string& filecap, const std::string& path, int64_t size, int64_t mtime,
                  int64_t ctime);
  void did_check_file_healthy(int64_t fileid);

  struct DirectoryAnswer {
    std::string dirhash;
    std::optional<std::string> dircap;  // none: create it
    bool should_check = false;
  };
  // What is known of a directory with these children (name -> capability).
  DirectoryAnswer check_directory(const std::map<std::string, std::string>& contents);
  void did_create(const std::string& dircap, const std::string& dirhash);
  void did_check_directory_healthy(const std::string& dircap);

  util::Connection& connection() { return db_; }

 private:
  bool should_check(double last_checked);
  // The statement in `slot`, prepared from `sql` on first use and reset on
  // every later one: each file of a run asks the same questions.
  util::Statement& statement(std::optional<util::Statement>& slot, std::string_view sql);

  util::Connection db_;
  // After the connection, so that they are finalized before it closes.
  std::optional<util::Statement> file_lookup_, file_forget_, dir_lookup_;
};

// The key of a directory's contents: the base32 of the backup-directory
// tagged hash of the sorted (name, capability) pairs as netstrings.
std::string backup_dirhash(const std::map<std::string, std::string>& contents);

// "H:MM:SS", preceded by "N day(s), " beyond a day.
std::string elapsed_text(int64_t seconds);

CommandTable backup_commands();

}  // namespace orvanta::scripts
