// SQLite connections and the opener of versioned databases.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/base.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvanta::util {

// A database could not be opened, created, read or brought to its version.
PLATFORM_ERROR(DBError, Error, "orvanta.util.dbutil.DBError");
// A statement failed; the message is the library's.
PLATFORM_ERROR(SQLiteError, Error, "orvanta.util.dbutil.SQLiteError");

class Statement;

// An open database (in autocommit mode unless a transaction is begun).
class Connection {
 public:
  Connection() = default;
  // Takes ownership of an open handle.
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection();
  Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

  // Runs one or more statements separated by ";".
  void execute_script(std::string_view sql);
  Statement prepare(std::string_view sql);
  int64_t last_insert_rowid() const;
  int64_t changes() const;

 private:
  sqlite3* db_ = nullptr;
};

// One prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, int64_t{value}); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, BytesView blob);
  Statement& bind(int index, std::nullopt_t);

  // Runs the statement to its next row: true while there is one.
  bool step();
  // Makes the statement ready to run again (bindings stay).
  void reset();

  bool column_is_null(int i) const;
  // Whether the value is stored as an integer.
  bool column_is_integer(int i) const;
  int64_t column_int64(int i) const;
  double column_double(int i) const;
  std::string column_text(int i) const;
  Bytes column_blob(int i) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void check(int rc) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// "BEGIN IMMEDIATE" (the write lock at once); rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& db_;
  bool open_ = true;
};

// What a new database is made from: a script that creates the table
// `version` with the column `version` (and everything else), and the version
// it makes.
struct CreateVersion {
  std::string schema;
  int64_t version;
};

// Opens the database at `dbfile` (its directory must exist):
// - a database that is new or has no tables gets the schema and its version
//   row, in one immediate transaction;
// - the version is read ("SELECT version FROM version");
// - with `just_create`, the connection is returned now;
// - while the version is below the target and `updaters` has a script for
//   the next version, that script runs; all of them in one immediate
//   transaction. Each script sets the stored version itself.
// Foreign keys are enforced. Scripts must not begin or end transactions.
// Failures throw DBError: "Unable to create/open %s file %s: %s", "%s file is
// unusable: %s", "Unable to upgrade %s file %s from version %s: %s" (all
// the upgrades are rolled back) and "Unable to handle %s version %s" with
// `dbname`.
Connection get_db(const std::string& dbfile, const CreateVersion& create_version,
                  const std::map<int64_t, std::string>& updaters = {}, bool just_create = false,
                  std::string_view dbname = "db");

}  // namespace orvanta::util
