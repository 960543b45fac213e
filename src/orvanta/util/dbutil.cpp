/*
 * Owns SQLite handles through move-only or scoped objects and opens versioned databases with them.
 * The wrappers turn SQLite failures into SQLiteError, and get_db turns those into DBError carrying
 * the database's name. get_db creates the tables if needed under one write transaction, reads the
 * stored version, then runs upgrade scripts under a second one. Statement keeps the raw handle and
 * not the Connection, so moving a Connection leaves its statements usable, while Transaction holds
 * a reference to the Connection itself.
 */
#include "orvanta/util/dbutil.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

namespace orvanta::util {

namespace {

// How long a statement waits for another connection's lock.
constexpr int kBusyTimeoutMs = 5000;

// The message is that of the latest failed call on this handle, so call this before any other
// SQLite call on it.
[[noreturn]] void fail(sqlite3* db) { throw SQLiteError(sqlite3_errmsg(db)); }

// The stored version; throws SQLiteError, or DBError when there is none.
int64_t read_version(Connection& db, std::string_view dbname) {
  auto st = db.prepare("SELECT version FROM version");
  // DBError is not a SQLiteError, so it passes get_db's handlers without being wrapped a second
  // time.
  if (!st.step())
    throw DBError(fmt::format("{} file is unusable: the version table has no row", dbname));
  // The type is checked first because sqlite3_column_int64 converts silently: NULL or the text
  // 'abc' would read as version 0.
  if (!st.column_is_integer(0)) {
    throw DBError(fmt::format("{} file is unusable: the version is not an integer", dbname));
  }
  return st.column_int64(0);
}

bool has_tables(Connection& db) {
  auto st = db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
  // An aggregate without GROUP BY yields exactly one row, so the result of step needs no check.
  st.step();
  return st.column_int64(0) > 0;
}

}  // namespace

Connection::~Connection() {
  // sqlite3_close_v2 puts off the real close while statements are unfinalized, so a Statement may
  // be destroyed after its Connection.
  if (db_) sqlite3_close_v2(db_);
}

Connection& Connection::operator=(Connection&& o) noexcept {
  // Without this test a self-move would close the handle and then lose it.
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

void Connection::execute_script(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise. It stops at the
  // first failing statement; what ran before stays unless a surrounding transaction is rolled
  // back.
  std::string s(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw SQLiteError(msg);
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the view needs no terminator. Only the first statement in the text is
  // compiled.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    fail(db_);
  }
  // Text that is blank or only a comment compiles successfully to a null statement.
  if (!stmt) throw SQLiteError("empty statement");
  return Statement(db_, stmt);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) fail(db_);
}

Statement& Statement::bind(int index, int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before step.
  check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, BytesView blob) {
  check(sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  check(sqlite3_bind_null(stmt_, index));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The text is copied before the reset, which is another call on the same handle. The reset ends
  // the failed run so that the statement can be bound and run again.
  std::string msg = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw SQLiteError(msg);
}

void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::column_is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
bool Statement::column_is_integer(int i) const {
  return sqlite3_column_type(stmt_, i) == SQLITE_INTEGER;
}
int64_t Statement::column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::column_double(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Statement::column_text(int i) const {
  // The text is fetched before its size, so that the size is that of the UTF-8 form. Using the
  // size keeps embedded NULs; SQL NULL becomes an empty string.
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
}

Bytes Statement::column_blob(int i) const {
  // SQLite returns a null pointer for a zero-length blob as well as for NULL; only column_is_null
  // tells them apart.
  auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
  return p ? Bytes(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : Bytes();
}

// If BEGIN fails, the constructor throws and the destructor does not run, so no ROLLBACK is sent.
Transaction::Transaction(Connection& db) : db_(db) { db_.execute_script("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  // The result is ignored because a destructor must not throw.
  if (open_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  db_.execute_script("COMMIT");
  // Cleared only after COMMIT succeeded: a failed one throws with open_ still true, and the
  // destructor rolls back.
  open_ = false;
}

Connection get_db(const std::string& dbfile, const CreateVersion& create_version,
                  const std::map<int64_t, std::string>& updaters, bool just_create,
                  std::string_view dbname) {
  bool existed = ::access(dbfile.c_str(), F_OK) == 0;
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(dbfile.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Wrapped before rc is checked, since a failed open usually still yields a handle that must be
  // closed. It is null when SQLite could not allocate one, hence the sqlite3_errstr fallback
  // below.
  Connection db(raw);
  if (rc != SQLITE_OK) {
    throw DBError(fmt::format("Unable to create/open {} file {}: {}", dbname, dbfile,
                              raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);

  auto unusable = [&](const Error& e) {
    return DBError(fmt::format("{} file is unusable: {}", dbname, e.message()));
  };

  try {
    // The setting belongs to the connection and SQLite ignores it inside a transaction, so it must
    // come before the first BEGIN.
    db.execute_script("PRAGMA foreign_keys = ON;");
  } catch (const SQLiteError& e) {
    throw unusable(e);
  }

  // A database without tables is one whose creation never finished (or an
  // empty file): it is made anew. Checking and creating under one write
  // lock keeps two openers from both doing it.
  std::optional<Transaction> creation;
  bool fresh = false;
  try {
    creation.emplace(db);
    fresh = !existed || !has_tables(db);
  } catch (const SQLiteError& e) {
    throw unusable(e);
  }
  if (fresh) {
    try {
      db.execute_script(create_version.schema);
      // The schema has just made the version table. The temporary statement is finalized at the
      // end of this line, before the commit.
      db.prepare("INSERT INTO version (version) VALUES (?)").bind(1, create_version.version).step();
      creation->commit();
    } catch (const SQLiteError& e) {
      // Rolls back at once, so no table of a half-run schema stays. The exception holds its own
      // message, which the rollback cannot change.
      creation.reset();
      throw DBError(
          fmt::format("Unable to create/open {} file {}: {}", dbname, dbfile, e.message()));
    }
  }
  // Ends the transaction when nothing had to be created. SQLite does not nest BEGIN, so this must
  // precede the upgrade's transaction.
  creation.reset();

  int64_t version = 0;
  try {
    version = read_version(db, dbname);
  } catch (const SQLiteError& e) {
    throw unusable(e);
  }
  if (just_create) return db;

  const int64_t target = create_version.version;
  // With no script for the next version, the second write lock is not taken at all.
  if (version < target && updaters.contains(version + 1)) {
    int64_t from = version;
    try {
      Transaction upgrade(db);
      // Read again under the write lock: another opener may have upgraded.
      version = from = read_version(db, dbname);
      // The version is counted here and not read back after each script. From 1 to target 3 with
      // scripts 2 and 3, both run; with script 2 alone the loop stops at 2, commits, and the check
      // below refuses version 2.
      while (version < target) {
        auto it = updaters.find(version + 1);
        if (it == updaters.end()) break;
        db.execute_script(it->second);
        ++version;
      }
      upgrade.commit();
    } catch (const SQLiteError& e) {
      throw DBError(fmt::format("Unable to upgrade {} file {} from version {}: {}", dbname, dbfile,
                                from, e.message()));
    }
  }
  // Also refuses a database newer than the target, such as stored version 3 with target 1.
  if (version != target) {
    throw DBError(fmt::format("Unable to handle {} version {}", dbname, version));
  }
  return db;
}

}  // namespace orvanta::util
