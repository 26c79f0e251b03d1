#include "outbox/outbox_store.h"

#include <sqlite3.h>

#include <utility>

namespace qx {
namespace {

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

Error sqliteError(sqlite3* db, const std::string& path) {
  return Error{"outbox " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory")};
}

// Readers and the writer are one connection, so a busy wait only covers a
// second process (e.g. someone inspecting the file with the sqlite3 tool).
constexpr int kBusyTimeoutMs = 2000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS kept ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " doc BLOB NOT NULL)";

}  // namespace

void OutboxStore::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

OutboxStore::OutboxStore(sqlite3* db, int64_t limitBytes) : db_(db), limitBytes_(limitBytes) {}
OutboxStore::OutboxStore(OutboxStore&&) noexcept = default;
OutboxStore& OutboxStore::operator=(OutboxStore&&) noexcept = default;
OutboxStore::~OutboxStore() = default;

std::optional<OutboxStore> OutboxStore::open(const std::string& path, int64_t limitBytes,
                                             MaybeError* error) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  OutboxStore store(raw, limitBytes);
  store.path_ = path;
  if (rc != SQLITE_OK) {
    *error = sqliteError(raw, path);
    return std::nullopt;
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // journal_mode answers with the mode in force; a file that cannot hold a
  // WAL (read-only folder) stays in its old mode, which the first write shows.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", kSchema}) {
    if (auto e = store.exec(sql)) {
      *error = e;
      return std::nullopt;
    }
  }
  if (auto e = store.recount()) {
    *error = e;
    return std::nullopt;
  }
  return store;
}

MaybeError OutboxStore::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e{"outbox " + path_ + ": " + (msg ? msg : sqlite3_errmsg(db_.get()))};
    sqlite3_free(msg);
    return e;
  }
  return std::nullopt;
}

MaybeError OutboxStore::recount() {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "SELECT count(*), total(length(doc)) FROM kept", -1, &raw,
                         nullptr) != SQLITE_OK) {
    return sqliteError(db_.get(), path_);
  }
  StmtPtr st(raw);
  if (sqlite3_step(st.get()) != SQLITE_ROW) return sqliteError(db_.get(), path_);
  count_ = sqlite3_column_int64(st.get(), 0);
  bytes_ = static_cast<int64_t>(sqlite3_column_double(st.get(), 1));
  return std::nullopt;
}

AppendResult OutboxStore::append(const std::vector<uint8_t>& doc) {
  AppendResult out;
  const int64_t size = static_cast<int64_t>(doc.size());
  if (auto e = exec("BEGIN IMMEDIATE")) {
    out.error = e;
    return out;
  }
  auto fail = [&](Error e) {
    exec("ROLLBACK");
    recount();  // the counts as they are on file after the rollback
    out.error = std::move(e);
    out.dropped = 0;
    return out;
  };

  // Drop the oldest, one by one, until the new document fits.
  int64_t count = count_, bytes = bytes_;
  while (count > 0 && bytes + size > limitBytes_) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(),
                           "DELETE FROM kept WHERE seq = (SELECT min(seq) FROM kept) "
                           "RETURNING length(doc)",
                           -1, &raw, nullptr) != SQLITE_OK) {
      return fail(sqliteError(db_.get(), path_));
    }
    StmtPtr st(raw);
    int rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW) return fail(sqliteError(db_.get(), path_));
    bytes -= sqlite3_column_int64(st.get(), 0);
    --count;
    ++out.dropped;
    if (sqlite3_step(st.get()) != SQLITE_DONE) return fail(sqliteError(db_.get(), path_));
  }

  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "INSERT INTO kept (doc) VALUES (?1)", -1, &raw, nullptr) !=
      SQLITE_OK) {
    return fail(sqliteError(db_.get(), path_));
  }
  StmtPtr ins(raw);
  sqlite3_bind_blob64(ins.get(), 1, doc.data(), doc.size(), SQLITE_STATIC);
  if (sqlite3_step(ins.get()) != SQLITE_DONE) return fail(sqliteError(db_.get(), path_));
  ins.reset();
  if (auto e = exec("COMMIT")) return fail(*e);
  count_ = count + 1;
  bytes_ = bytes + size;
  return out;
}

std::optional<KeptRecord> OutboxStore::peek(MaybeError* error) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "SELECT seq, doc FROM kept ORDER BY seq LIMIT 1", -1, &raw,
                         nullptr) != SQLITE_OK) {
    *error = sqliteError(db_.get(), path_);
    return std::nullopt;
  }
  StmtPtr st(raw);
  int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) {
    *error = sqliteError(db_.get(), path_);
    return std::nullopt;
  }
  KeptRecord r;
  r.seq = sqlite3_column_int64(st.get(), 0);
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st.get(), 1));
  r.doc.assign(p, p + sqlite3_column_bytes(st.get(), 1));
  return r;
}

MaybeError OutboxStore::remove(int64_t seq) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "DELETE FROM kept WHERE seq = ?1 RETURNING length(doc)", -1,
                         &raw, nullptr) != SQLITE_OK) {
    return sqliteError(db_.get(), path_);
  }
  StmtPtr st(raw);
  sqlite3_bind_int64(st.get(), 1, seq);
  int rc = sqlite3_step(st.get());
  if (rc == SQLITE_ROW) {
    const int64_t size = sqlite3_column_int64(st.get(), 0);
    rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) {
      --count_;
      bytes_ -= size;
    }
  }
  if (rc != SQLITE_DONE) return sqliteError(db_.get(), path_);
  return std::nullopt;
}

}  // namespace qx
