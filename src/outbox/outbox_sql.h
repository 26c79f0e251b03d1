// Small helpers over SQLite's C interface shared by the outbox's files.
#pragma once

#include <sqlite3.h>

#include <string>

#include "common/error.h"

namespace qx {

inline constexpr const char* kKeptSchema =
    "CREATE TABLE IF NOT EXISTS kept ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " doc BLOB NOT NULL)";
inline constexpr const char* kSetAsideSchema =
    "CREATE TABLE IF NOT EXISTS set_aside ("
    " seq INTEGER PRIMARY KEY,"
    " doc BLOB NOT NULL,"
    " reason TEXT NOT NULL,"
    " at INTEGER NOT NULL)";

// The fresh file a salvage writes before it takes the damaged one's place.
inline constexpr const char* kSalvageSuffix = ".salvage";

// "outbox <path>: <SQLite's text>".
Error outboxSqlError(sqlite3* db, const std::string& path);

// The first line of PRAGMA quick_check ("ok" for a sound file) in `result`;
// an error when the check itself could not run.
MaybeError outboxQuickCheck(sqlite3* db, std::string* result);

// One prepared statement, finalised with the object.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Statement() { finalize(); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  explicit operator bool() const { return st_ != nullptr; }
  sqlite3_stmt* get() const { return st_; }
  int step() { return sqlite3_step(st_); }
  void reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  void finalize() {
    sqlite3_finalize(st_);
    st_ = nullptr;
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace qx
