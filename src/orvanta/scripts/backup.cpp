/*
 * Backs up a local tree into immutable directories on a node, using a local database to avoid
 * sending again what is already stored. The walk lists every target first, children before their
 * directory. Each file or directory is then looked up in the database, perhaps checked on the
 * node, and uploaded or created if needed. Its capability is kept under the parent's path until
 * the parent's turn comes. At the end the capability of FROM is linked under Archives and as
 * Latest. The database is updated as the run goes on, so an interrupted run keeps its finished
 * work.
 */
#include "orvanta/scripts/backup.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>

#include "orvanta/scripts/aliases.h"
#include "orvanta/scripts/cli_http.h"
#include "orvanta/scripts/command.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/encodingutil.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/util/netstring.h"
#include "platform/structlog/json.h"

namespace orvanta::scripts {

using Json = platform::structlog::Json;
using Opts = platform::options::Options;

namespace {

// Goes together with the key and the final UPDATE of the upgrade script; a new schema version has
// to change all of them.
constexpr int64_t kSchemaVersion = 2;

// A path leads to its capability through fileid, which local_files, caps and last_upload share. As
// filecap is unique, two paths with equal capabilities share one fileid and one check time.
// Directories stand apart, keyed by a hash of their entries.
constexpr const char* kSchemaV2 = R"(
CREATE TABLE version (version INTEGER);
CREATE TABLE local_files (
  path VARCHAR(1024) PRIMARY KEY,
  size INTEGER,
  mtime NUMBER,
  ctime NUMBER,
  fileid INTEGER
);
CREATE TABLE caps (
  fileid INTEGER PRIMARY KEY AUTOINCREMENT,
  filecap VARCHAR(256) UNIQUE
);
CREATE TABLE last_upload (
  fileid INTEGER PRIMARY KEY,
  last_uploaded TIMESTAMP,
  last_checked TIMESTAMP
);
CREATE TABLE directories (
  dirhash varchar(256) PRIMARY KEY,
  dircap varchar(256),
  last_uploaded TIMESTAMP,
  last_checked TIMESTAMP
);
)";

// The directories table has to stay equal to the one in the full schema, or upgraded databases
// would differ from new ones.
constexpr const char* kUpgradeToV2 = R"(
CREATE TABLE directories (
  dirhash varchar(256) PRIMARY KEY,
  dircap varchar(256),
  last_uploaded TIMESTAMP,
  last_checked TIMESTAMP
);
UPDATE version SET version = 2;
)";

// Wall time, because the stamps are stored and compared in later runs; a steady clock has no
// meaning across restarts.
double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Rises in a straight line from 0 at NO_CHECK_BEFORE to 1 at ALWAYS_CHECK_AFTER, so an age halfway
// between gives 0.5. The clamp also covers a negative age after the clock was set back, which
// gives 0.
double check_probability(double age) {
  return std::clamp((age - NO_CHECK_BEFORE) / (ALWAYS_CHECK_AFTER - NO_CHECK_BEFORE), 0.0, 1.0);
}

BackupDB::BackupDB(const std::string& dbfile)
    : now(wall_clock),
      db_(util::get_db(dbfile, {kSchemaV2, kSchemaVersion}, {{2, kUpgradeToV2}}, false,
                       "backupdb")) {
  // Every upload commits its rows. In write-ahead-log mode a commit needs no
  // flush to disk (only checkpoints do), and a crash loses at most the last
  // commits, whose files are then merely uploaded again.
  db_.execute_script("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
  // Held through a pointer so that the lambda, whose call operator is const, can advance the
  // engine. Copies of the function then draw from one sequence.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  random = [engine] { return std::uniform_real_distribution<double>(0, 1)(*engine); };
}

// The draw lies in [0, 1) and the comparison is strict, so probability 0 never checks and
// probability 1 does so every time.
bool BackupDB::should_check(double last_checked) {
  return random() < check_probability(now() - last_checked);
}

// Prepares the statement on first use and afterwards only resets it. The text is ignored once the
// slot is filled, so a slot must be used with one query only. SQLite refuses new bindings on a
// statement that is still being stepped, hence the reset.
util::Statement& BackupDB::statement(std::optional<util::Statement>& slot, std::string_view sql) {
  if (slot) {
    slot->reset();
  } else {
    slot.emplace(db_.prepare(sql));
  }
  return *slot;
}

BackupDB::FileAnswer BackupDB::check_file(const std::string& path, int64_t size, int64_t mtime,
                                          int64_t ctime, bool use_timestamps) {
  // The row of the path and, when both exist, the capability and the upload
  // record of its file: one lookup.
  util::Statement& row = statement(
      file_lookup_,
      "SELECT local_files.size, local_files.mtime, local_files.ctime, local_files.fileid, "
      "caps.fileid IS NOT NULL AND last_upload.fileid IS NOT NULL, caps.filecap, "
      "last_upload.last_checked FROM local_files "
      "LEFT JOIN caps ON caps.fileid = local_files.fileid "
      "LEFT JOIN last_upload ON last_upload.fileid = local_files.fileid "
      "WHERE local_files.path = ?");
  row.bind(1, path);
  if (!row.step()) return {};
  FileAnswer a;
  a.fileid = row.column_int64(3);
  const bool same =
      row.column_int64(0) == size && row.column_int64(1) == mtime && row.column_int64(2) == ctime;
  // The query yields 0 here when either joined row is absent; the capability and check time would
  // then be NULL and must not be read.
  const bool known = row.column_int64(4) != 0;
  if (known) {
    a.filecap = row.column_text(5);
    a.should_check = should_check(row.column_double(6));
  }
  // Done with the row before anything is written.
  row.reset();
  // A stale or unusable row is deleted at once, and the empty answer makes the caller upload. With
  // stored mtime 100 and a present 101, the path is forgotten until did_upload writes it again. If
  // that upload fails, the next run finds no row and tries again. The rows in caps and last_upload
  // stay, as other paths may share them.
  if (!same || !use_timestamps || !known) {
    statement(file_forget_, "DELETE FROM local_files WHERE path = ?").bind(1, path).step();
    return {};
  }
  return a;
}

// Writes the three tables in one transaction, so that a path is not recorded without the
// capability and upload rows that check_file joins to it.
void BackupDB::did_upload(const std::string& filecap, const std::string& path, int64_t size,
                          int64_t mtime, int64_t ctime) {
  double t = now();
  util::Transaction tx(db_);
  // A capability that is already known keeps its row and fileid. The insert then adds nothing, so
  // the id is read back with a query that works in both cases, rather than taken from the last
  // insert.
  db_.prepare("INSERT OR IGNORE INTO caps (filecap) VALUES (?)").bind(1, filecap).step();
  auto id = db_.prepare("SELECT fileid FROM caps WHERE filecap = ?");
  id.bind(1, filecap);
  if (!id.step()) throw util::SQLiteError("the capability's row vanished");
  int64_t fileid = id.column_int64(0);
  db_.prepare(
         "INSERT INTO last_upload (fileid, last_uploaded, last_checked) VALUES (?, ?, ?) "
         "ON CONFLICT (fileid) DO UPDATE SET last_uploaded = excluded.last_uploaded, "
         "last_checked = excluded.last_checked")
      .bind(1, fileid)
      .bind(2, t)
      .bind(3, t)
      .step();
  db_.prepare(
         "INSERT INTO local_files (path, size, mtime, ctime, fileid) VALUES (?, ?, ?, ?, ?) "
         "ON CONFLICT (path) DO UPDATE SET size = excluded.size, mtime = excluded.mtime, "
         "ctime = excluded.ctime, fileid = excluded.fileid")
      .bind(1, path)
      .bind(2, size)
      .bind(3, mtime)
      .bind(4, ctime)
      .bind(5, fileid)
      .step();
  tx.commit();
}

// Moves only the check time, which restarts the ramp of check_probability; the upload time stays
// as it was.
void BackupDB::did_check_file_healthy(int64_t fileid) {
  db_.prepare("UPDATE last_upload SET last_checked = ? WHERE fileid = ?")
      .bind(1, now())
      .bind(2, fileid)
      .step();
}

BackupDB::DirectoryAnswer BackupDB::check_directory(
    const std::map<std::string, std::string>& contents) {
  DirectoryAnswer a;
  // Filled in even when no row is found, because the caller hands it to did_create after making
  // the directory.
  a.dirhash = backup_dirhash(contents);
  util::Statement& row =
      statement(dir_lookup_, "SELECT dircap, last_checked FROM directories WHERE dirhash = ?");
  row.bind(1, a.dirhash);
  if (row.step()) {
    a.dircap = row.column_text(0);
    a.should_check = should_check(row.column_double(1));
  }
  row.reset();
  return a;
}

// Replaces the row when the hash is already there, which happens when a known directory failed its
// check and was made again from the same entries.
void BackupDB::did_create(const std::string& dircap, const std::string& dirhash) {
  double t = now();
  db_.prepare(
         "INSERT OR REPLACE INTO directories (dirhash, dircap, last_uploaded, last_checked) "
         "VALUES (?, ?, ?, ?)")
      .bind(1, dirhash)
      .bind(2, dircap)
      .bind(3, t)
      .bind(4, t)
      .step();
}

void BackupDB::did_check_directory_healthy(const std::string& dircap) {
  db_.prepare("UPDATE directories SET last_checked = ? WHERE dircap = ?")
      .bind(1, now())
      .bind(2, dircap)
      .step();
}

// The map's order makes the hash independent of the order in which entries were added. Netstrings
// carry their length, so the pair "ab", "c" ("2:ab,1:c,") differs from "a", "bc" ("1:a,2:bc,").
// Metadata is not hashed: entries that differ only there give the same hash, and the earlier
// directory is reused.
std::string backup_dirhash(const std::map<std::string, std::string>& contents) {
  Bytes data;
  for (const auto& [name, cap] : contents) {
    data += util::netstring(BytesView(name));
    data += util::netstring(BytesView(cap));
  }
  return to_text(util::b2a(util::backupdb_dirhash(data)));
}

// Hours are not padded, and days appear only when there are some: 59 gives "0:00:59", and 90061
// splits into 1 day and 3661 seconds, giving "1 day, 1:01:01".
std::string elapsed_text(int64_t seconds) {
  int64_t days = seconds / 86400, rest = seconds % 86400;
  char hms[32];
  std::snprintf(hms, sizeof hms, "%d:%02d:%02d", static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  if (days == 0) return hms;
  return std::to_string(days) + (days == 1 ? " day, " : " days, ") + hms;
}

namespace {

// Matched like user patterns by fnmatch, but none holds a wildcard; braces are ordinary characters
// there, so "{arch}" matches just that name.
const char* const kVcsPatterns[] = {
    "CVS",  "RCS",        "SCCS",     ".git",        ".gitignore",   ".cvsignore",
    ".svn", ".arch-ids",  "{arch}",   "=RELEASE-ID", "=meta-update", "=update",
    ".bzr", ".bzrignore", ".bzrtags", ".hg",         ".hgignore",    "_darcs"};

class BackupOptions : public FileStoreOptions {
 public:
  std::string synopsis() const override {
    if (fixed_synopsis()) return *fixed_synopsis();
    return usage_prefix() + "[options] FROM ALIAS:TO";
  }
  void parse_args(std::vector<std::string> args) override {
    if (args.size() != 2) throw UsageError("Wrong number of arguments.");
    // Made absolute here because the run relies on it: parents are found by cutting at the last
    // slash, and the root is recognised by comparing paths with this string.
    from = util::abspath_expanduser_unicode(args[0]);
    to = args[1];
  }
  std::string from, to;
};

// The exclusion patterns of the options, stripped, empty ones left out. A
// pattern file that cannot be read gives the message refusing it.
std::variant<std::vector<std::string>, std::string> exclude_patterns(const BackupOptions& o) {
  std::vector<std::string> raw = o.values("exclude");
  for (const std::string& file : o.values("exclude-from-utf-8")) {
    std::ifstream in(file);
    if (!in) {
      return "Error opening exclude file " + util::quote_local_unicode_path(file) +
             ". (Error: " + std::strerror(errno) + ")";
    }
    // Each line is a pattern as it stands, with no comment syntax: "# x" would exclude a file of
    // that name.
    for (std::string line; std::getline(in, line);) raw.push_back(line);
  }
  if (o.flag("exclude-vcs"))
    raw.insert(raw.end(), std::begin(kVcsPatterns), std::end(kVcsPatterns));
  std::vector<std::string> out;
  for (const std::string& p : raw)
    if (std::string_view s = strip(p); !s.empty()) out.emplace_back(s);
  return out;
}

// Only the first two can be stored; the others are reported and counted as skipped.
// permission_denied also stands for other system errors met while listing, reading or taking the
// status.
enum class Kind { file, directory, permission_denied, undecodable, link, special };

struct BackupTarget {
  BackupTarget(Kind k, std::string p, bool dir, std::optional<struct stat> st = std::nullopt)
      : kind(k), path(std::move(p)), is_directory(dir), status(st) {}
  Kind kind;
  std::string path;
  bool is_directory = false;
  // A regular file's status as the walk found it (not a link, so the same
  // as stat's).
  std::optional<struct stat> status;
};

// Avoids a double slash when FROM is the file system root: "/" and "etc" give "/etc".
std::string join(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// Depth first: each directory's entries, then the directory itself. No
// symbolic link is followed.
void collect_targets(const std::string& dir, const std::vector<std::string>& excludes,
                     std::vector<BackupTarget>& out) {
  // A directory that cannot be listed yields a single skipped target and no directory target.
  // Nothing is created for it, and its parent is stored without it.
  std::vector<std::string> names;
  try {
    names = util::listdir_unicode(dir);
  } catch (const util::FilenameEncodingError&) {
    out.push_back({Kind::undecodable, dir, true});
    return;
  } catch (const OSError&) {
    out.push_back({Kind::permission_denied, dir, true});
    return;
  }
  for (const std::string& name : names) {
    // Patterns are tried on the bare name at each depth, so "*.o" drops "a.o" anywhere while
    // "src/a" can match nothing. A match on a directory drops its whole subtree. Excluded entries
    // make no target and so do not count as skipped. FROM itself is not tested.
    bool excluded = false;
    for (const std::string& p : excludes)
      if (::fnmatch(p.c_str(), name.c_str(), 0) == 0) {
        excluded = true;
        break;
      }
    if (excluded) continue;
    std::string path = join(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      out.push_back({Kind::permission_denied, path, false});
    } else if (S_ISLNK(st.st_mode)) {
      out.push_back({Kind::link, path, false});
    } else if (S_ISDIR(st.st_mode)) {
      collect_targets(path, excludes, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({Kind::file, path, false, st});
    } else {
      out.push_back({Kind::special, path, false});
    }
  }
  // Must come after the entries, since making a directory needs the capabilities of all its
  // children.
  out.push_back({Kind::directory, dir, true});
}

double seconds(const struct timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Keeps the fraction of the times, unlike the whole seconds compared in the database.
Json metadata_of(const struct stat& st) {
  return Json{{"ctime", seconds(st.st_ctim)}, {"mtime", seconds(st.st_mtim)},
              {"st_mode", st.st_mode},        {"st_ino", st.st_ino},
              {"st_dev", st.st_dev},          {"st_uid", st.st_uid},
              {"st_gid", st.st_gid}};
}

// An entry waiting for its parent directory to be made.
struct Child {
  std::string name;
  const char* type;  // "filenode" or "dirnode"
  std::string cap;
  Json metadata;
};

// Carries out one run: the counters, the start time and the waiting children are not reset, so
// each backup needs a new object.
class Backup {
 public:
  Backup(BackupOptions& o, BackupDB& db, int verbosity)
      : o_(o), db_(db), verbosity_(verbosity), start_(std::chrono::steady_clock::now()) {}

  int run(const std::vector<std::string>& excludes) {
    // With a default alias given, a path without an alias resolves through it or throws, so the
    // local-path marker cannot come back and the std::get below holds.
    ResolvedPath to = get_alias(o_.aliases(), o_.to, DEFAULT_ALIAS);
    std::string target = o_.node_url() + "uri/" + url_quote(std::get<std::string>(to.rootcap));
    // Trailing slashes go, so that "docs/" gives ".../docs/Archives" without an empty component. A
    // path of slashes alone becomes the alias's own directory.
    std::string path = to.path;
    while (path.ends_with('/')) path.pop_back();
    if (!path.empty()) target += "/" + escape_path(path);
    std::string archives = target + "/Archives";

    // Done before the walk, so that a target which cannot be created ends the run before anything
    // is uploaded.
    HttpResponse listing = do_http("GET", archives + "?t=json");
    if (listing.status() == 404) {
      HttpResponse made = do_http("POST", archives + "?t=mkdir");
      if (made.status() != 200) {
        o_.err() << format_http_error("Unable to create target directory", made) << "\n";
        return 1;
      }
    }

    // The whole list is built before the first upload, which gives the progress lines their total.
    std::vector<BackupTarget> targets;
    collect_targets(o_.from, excludes, targets);
    for (const BackupTarget& t : targets) {
      handle(t);
      o_.out() << "Backing up " << progress() << "/" << targets.size() << "... " << elapsed_hms()
               << " elapsed...\n";
    }

    // Only FROM's own directory is linked: when it could not be read, no
    // sub-directory made on the way stands in for it.
    bool linked = false;
    if (root_cap_ && root_path_ == o_.from) {
      // The dated entry comes first: if linking it fails, the exception leaves Latest as it was.
      link(archives + "/" + url_quote(archive_name()) + "?t=uri");
      link(target + "/Latest?t=uri");
      linked = true;
    }
    report();
    if (!linked) return 2;  // nothing to link: FROM itself could not be read
    // 0 means everything was stored, 2 that something was skipped, and 1 is kept for errors that
    // stop the backup.
    return files_skipped_ + dirs_skipped_ > 0 ? 2 : 0;
  }

 private:
  // Needs root_cap_ to be set, which run tests beforehand. The body is the capability itself,
  // stored under the name in the URL.
  void link(const std::string& url) {
    HttpResponse resp = do_http("PUT", url, Bytes(*root_cap_));
    if (resp.status() != 200 && resp.status() != 201)
      throw HTTPError("Error during put_child", resp);
  }

  // UTC keeps the names in time order whatever the local zone. The result has 20 characters, well
  // within the buffer; its colons are why the caller quotes it for the URL.
  static std::string archive_name() {
    std::time_t t = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H:%M:%SZ", &utc);
    return buf;
  }

  // Uses the steady clock, so setting the system time during a run does not disturb the figure.
  int64_t elapsed_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            start_)
        .count();
  }
  // For example, 3725 seconds give "1h 2m 5s".
  std::string elapsed_hms() const {
    int64_t s = elapsed_seconds();
    return std::to_string(s / 3600) + "h " + std::to_string(s / 60 % 60) + "m " +
           std::to_string(s % 60) + "s";
  }
  // Each handled target raises exactly one of these six counters, so the sum reaches the total at
  // the end. The checked counters are left out because a checked file is also counted as created
  // or reused.
  size_t progress() const {
    return files_created_ + files_reused_ + files_skipped_ + dirs_created_ + dirs_reused_ +
           dirs_skipped_;
  }

  void report() {
    std::ostream& out = o_.out();
    if (verbosity_ >= 1) {
      out << " " << files_created_ << " files uploaded (" << files_reused_ << " reused), "
          << files_skipped_ << " files skipped, " << dirs_created_ << " directories created ("
          << dirs_reused_ << " reused), " << dirs_skipped_ << " directories skipped\n";
    }
    if (verbosity_ >= 2)
      out << " " << files_checked_ << " files checked, " << dirs_checked_
          << " directories checked\n";
    out << " backup done, elapsed time: " << elapsed_text(elapsed_seconds()) << "\n";
  }

  std::string quoted_path(const std::string& path) const {
    return util::quote_local_unicode_path(path);
  }

  // An OSError costs only the target at hand, which becomes a skipped one. Other exceptions pass
  // through and end the run.
  void handle(const BackupTarget& t) {
    switch (t.kind) {
      case Kind::file:
        try {
          // The status comes from the walk, before the content is read. A change made in between
          // that alters the size or the whole-second times therefore no longer matches the
          // recorded row, and the next run uploads the file again.
          file(t.path, t.status ? *t.status : status(t.path));
        } catch (const OSError&) {
          skip({Kind::permission_denied, t.path, false});
        }
        return;
      case Kind::directory:
        try {
          directory(t.path);
        } catch (const OSError&) {
          skip({Kind::permission_denied, t.path, true});
        }
        return;
      default:
        skip(t);
    }
  }

  // Adds nothing to the waiting children, so the parent directory is made without the skipped
  // entry.
  void skip(const BackupTarget& t) {
    std::string kind = t.is_directory ? "directory" : "file";
    std::string path = quoted_path(t.path);
    switch (t.kind) {
      case Kind::permission_denied:
        o_.err() << "WARNING: permission denied on " << kind << " " << path << "\n";
        break;
      case Kind::undecodable:
        o_.err() << "WARNING: could not list " << kind << " " << path
                 << " due to a filename encoding error\n";
        break;
      case Kind::link:
        o_.err() << "WARNING: cannot backup symlink " << path << "\n";
        break;
      // Reached for Kind::special alone, as handle takes files and directories itself.
      default:
        o_.err() << "WARNING: cannot backup special " << path << "\n";
    }
    ++(t.is_directory ? dirs_skipped_ : files_skipped_);
  }

  // Follows links, unlike the lstat of the walk. That can matter for FROM, which the walk lists
  // without testing whether it is a link.
  static struct stat status(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw OSError(errno, path);
    return st;
  }

  // Whether the node finds the object healthy; failures count as not.
  bool healthy(const std::string& cap) {
    HttpResponse resp =
        do_http("POST", o_.node_url() + "uri/" + url_quote(cap) + "?t=check&output=JSON");
    if (resp.status() != 200) return false;
    // A reply that is not JSON or lacks a boolean result counts as unhealthy, so the caller stores
    // the object again instead of relying on it.
    try {
      Json r = platform::structlog::loads(resp.read());
      auto h = r.find("results");
      if (h == r.end() || !h->is_object()) return false;
      auto v = h->find("healthy");
      return v != h->end() && v->is_boolean() && v->get<bool>();
    } catch (const Error&) {
      return false;
    }
  }

  void file(const std::string& path, const struct stat& st) {
    Json metadata = metadata_of(st);
    // Whole seconds, to match the integer columns read back by check_file: 100.75 is compared as
    // 100, though the metadata sends 100.75.
    int64_t size = st.st_size, mtime = st.st_mtim.tv_sec, ctime = st.st_ctim.tv_sec;
    BackupDB::FileAnswer known =
        db_.check_file(path, size, mtime, ctime, !o_.flag("ignore-timestamps"));
    std::optional<std::string> cap = known.filecap;
    // A healthy answer renews the check time. Any other clears the capability, which leads into
    // the upload below as if the file were unknown.
    if (cap && known.should_check) {
      if (verbosity_ >= 2) o_.out() << "checking " << util::quote_output(*cap) << "\n";
      ++files_checked_;
      if (healthy(*cap))
        db_.did_check_file_healthy(known.fileid);
      else
        cap.reset();
    }
    if (!cap) {
      if (verbosity_ >= 2) o_.out() << "uploading " << quoted_path(path) << "..\n";
      std::ifstream in(path, std::ios::binary);
      // Thrown before any request is made, and turned into a skipped file by handle.
      if (!in) throw OSError(errno, path);
      HttpResponse resp = do_http("PUT", o_.node_url() + "uri", &in);
      if (resp.status() != 200 && resp.status() != 201)
        throw HTTPError("Error during file PUT", resp);
      cap = strip(resp.read().as_chars());
      if (verbosity_ >= 2) o_.out() << " " << path << " -> " << *cap << "\n";
      // Recorded straight after each upload, not at the end, so that a run that breaks off later
      // need not send this file again.
      db_.did_upload(*cap, path, size, mtime, ctime);
      ++files_created_;
    } else {
      if (verbosity_ >= 2) o_.out() << "skipping " << quoted_path(path) << "..\n";
      ++files_reused_;
    }
    // Reused files are added too, since the parent's hash and its stored form need every entry.
    add_child(path, "filenode", *cap, std::move(metadata));
  }

  void directory(const std::string& path) {
    // Taken first: if it throws, nothing has been created and the directory is skipped.
    Json metadata = metadata_of(status(path));
    std::vector<Child> children;
    // Takes the entries out of the map, which frees them once this directory is done. Finding none
    // is normal: an empty directory is looked up and created like the others.
    if (auto it = children_.find(path); it != children_.end()) {
      children = std::move(it->second);
      children_.erase(it);
    }
    std::map<std::string, std::string> compare;
    for (const Child& c : children) compare[c.name] = c.cap;
    BackupDB::DirectoryAnswer known = db_.check_directory(compare);
    std::optional<std::string> cap = known.dircap;
    if (cap && known.should_check) {
      if (verbosity_ >= 2) o_.out() << "checking " << util::quote_output(*cap) << "\n";
      ++dirs_checked_;
      if (healthy(*cap))
        db_.did_check_directory_healthy(*cap);
      else
        cap.reset();
    }
    if (!cap) {
      if (verbosity_ >= 2) o_.out() << " creating directory for " << quoted_path(path) << "\n";
      // The body maps each name to a pair such as ["filenode", {"ro_uri": ..., "metadata": ...}].
      // The metadata may be moved out because the children are not used again.
      Json body = Json::object();
      for (Child& c : children)
        body[c.name] =
            Json::array({c.type, Json{{"ro_uri", c.cap}, {"metadata", std::move(c.metadata)}}});
      HttpResponse resp = do_http("POST", o_.node_url() + "uri?t=mkdir-immutable",
                                  Bytes(platform::structlog::dumps(body)));
      if (resp.status() < 200 || resp.status() > 299) throw HTTPError("Error during mkdir", resp);
      cap = strip(resp.read().as_chars());
      // Stored under the hash computed before the request, so the same entries find this
      // capability next time.
      db_.did_create(*cap, known.dirhash);
      ++dirs_created_;
    } else {
      if (verbosity_ >= 2) o_.out() << " re-using old directory for " << quoted_path(path) << "\n";
      ++dirs_reused_;
    }
    add_child(path, "dirnode", *cap, std::move(metadata));
    // Overwritten by each directory in turn. FROM comes last in the list, so after a full walk
    // these two describe it.
    root_cap_ = *cap;
    root_path_ = path;
  }

  void add_child(const std::string& path, const char* type, const std::string& cap, Json metadata) {
    // Needs an absolute path. "/a/b" gives parent "/a" and name "b". For "/etc" the cut would
    // leave an empty parent, but the root is looked up as "/", hence the special case. The entry
    // made for FROM itself lands under a parent that is not backed up and is not used.
    size_t slash = path.rfind('/');
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    children_[parent].push_back({path.substr(slash + 1), type, cap, std::move(metadata)});
  }

  // Both are borrowed and must outlive this object.
  BackupOptions& o_;
  BackupDB& db_;
  int verbosity_;
  std::chrono::steady_clock::time_point start_;
  // The entries made or reused so far, by the path of their directory.
  std::map<std::string, std::vector<Child>> children_;
  // The last directory made or reused, and its local path.
  std::optional<std::string> root_cap_;
  std::string root_path_;
  size_t files_created_ = 0, files_reused_ = 0, files_skipped_ = 0, files_checked_ = 0;
  size_t dirs_created_ = 0, dirs_reused_ = 0, dirs_skipped_ = 0, dirs_checked_ = 0;
};

int backup(Opts& options) {
  auto& o = dynamic_cast<BackupOptions&>(options);
  auto excludes = exclude_patterns(o);
  if (auto* refused = std::get_if<std::string>(&excludes)) {
    o.err() << *refused << "\n";
    return 1;
  }
  // --verbose wins over the global quiet setting. 0 still prints progress and the closing line, 1
  // adds the totals, and 2 adds a line per object.
  int verbosity = o.flag("verbose") ? 2 : o.quiet() ? 0 : 1;
  // Optional so that opening can have its own error handling while the database lives on through
  // the run below.
  std::optional<BackupDB> db;
  try {
    db.emplace(o.node_directory() + "/private/backupdb.sqlite");
  } catch (const util::DBError& e) {
    o.err() << e.message() << "\nERROR: Unable to load backup db.\n";
    return 1;
  }
  try {
    return Backup(o, *db, verbosity).run(std::get<std::vector<std::string>>(excludes));
  } catch (const QuarnError& e) {
    e.display(o.err());
    return 1;
  }
}

}  // namespace

// The option names given here are the keys by which the code above reads them, so a rename has to
// be made in both places.
CommandTable backup_commands() {
  Command c;
  c.name = "backup";
  c.help = "Make a versioned backup of a local directory in the grid.";
  c.make_options = [] {
    auto o = std::make_unique<BackupOptions>();
    o->add_flag("verbose", 'v', "Be noisy about what is happening.");
    o->add_flag("ignore-timestamps", 0,
                "Do not use backupdb timestamps to decide whether a local file is unchanged.");
    o->add_repeatable("exclude", 0,
                      "Ignore files matching a glob pattern. You may give multiple '--exclude' "
                      "options.");
    o->add_repeatable("exclude-from-utf-8", 0,
                      "Ignore files matching the glob patterns listed one per line in a UTF-8 "
                      "file.");
    o->add_flag("exclude-vcs", 0,
                "Exclude files and directories used by following version control systems: CVS, "
                "RCS, SCCS, Git, Arch, Bazaar(bzr), Mercurial, Darcs.");
    o->set_description(
        "Add a versioned backup of the local FROM directory to a timestamped subdirectory of "
        "the TO/Archives directory, sharing as many files and directories as possible with "
        "earlier backups. Create TO/Latest as a reference to the latest backup.");
    return o;
  };
  c.on_worker = backup;
  return {std::move(c)};
}

}  // namespace orvanta::scripts
