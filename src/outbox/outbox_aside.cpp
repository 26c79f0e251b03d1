// The set-aside records of the outbox store: records the server refused for
// good, with its reason and time, kept for a person.
#include <sqlite3.h>

#include "outbox/outbox_sql.h"
#include "outbox/outbox_store.h"

namespace qx {

// A null handle means the connection could not even be allocated, so there is no message to ask
// for. Otherwise the text is that of the connection's latest failed call, which has to be read
// before another call replaces it.
Error outboxSqlError(sqlite3* db, const std::string& path) {
  return Error{"outbox " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory")};
}

// The check's finding goes into `result`, and an error is returned only when the check itself
// could not run. A damaged file can therefore return nullopt, and the caller must compare the text
// with "ok", which SQLite reports for an intact file.
MaybeError outboxQuickCheck(sqlite3* db, std::string* result) {
  Statement st(db, "PRAGMA quick_check(1)");
  if (!st) return Error{sqlite3_errmsg(db)};
  int rc = st.step();
  if (rc != SQLITE_ROW) return Error{sqlite3_errmsg(db)};
  const unsigned char* text = sqlite3_column_text(st.get(), 0);
  *result = text ? reinterpret_cast<const char*>(text) : "";
  // Its report spans lines ("*** in database main ***\nOn tree page ..."):
  // printed as one.
  for (size_t at = result->find('\n'); at != std::string::npos; at = result->find('\n', at)) {
    result->replace(at, 1, " ");
  }
  return std::nullopt;
}

// Copies the row and then deletes it in one transaction, so the record is never lost or held
// twice. It keeps its `seq`, and with it its age.
MaybeError OutboxStore::setAside(int64_t seq, const std::string& reason, int64_t atSeconds) {
  auto fail = [&]() {
    // The error is taken before the rollback, which would replace the connection's message.
    Error e = failure();
    exec("ROLLBACK");
    return e;
  };
  // IMMEDIATE takes the write lock at once, so a file busy with another writer fails here and not
  // halfway through the move.
  if (exec("BEGIN IMMEDIATE")) return fail();
  Statement move(db_.get(),
                 "INSERT INTO set_aside (seq, doc, reason, at) "
                 "SELECT seq, doc, ?2, ?3 FROM kept WHERE seq = ?1");
  if (!move) return fail();
  sqlite3_bind_int64(move.get(), 1, seq);
  // SQLITE_STATIC makes no copy: `reason` must stay unchanged until the statement has run.
  sqlite3_bind_text(move.get(), 2, reason.data(), static_cast<int>(reason.size()), SQLITE_STATIC);
  sqlite3_bind_int64(move.get(), 3, atSeconds);
  if (move.step() != SQLITE_DONE) return fail();
  // Read before the DELETE, which sets the change count anew. A `seq` that is not in `kept` copies
  // 0 rows: the call still succeeds, and the counts stay as they are.
  const bool moved = sqlite3_changes(db_.get()) == 1;
  Statement del(db_.get(), "DELETE FROM kept WHERE seq = ?1");
  if (!del) return fail();
  sqlite3_bind_int64(del.get(), 1, seq);
  if (del.step() != SQLITE_DONE) return fail();
  if (exec("COMMIT")) return fail();
  // The counts change only after the commit, so a rollback leaves them matching the file.
  if (moved) {
    --count_;
    ++asideCount_;
  }
  return std::nullopt;
}

AppendResult OutboxStore::appendSetAside(const std::vector<uint8_t>& doc, const std::string& reason,
                                         int64_t atSeconds) {
  const int64_t size = static_cast<int64_t>(doc.size());
  // Through the waiting table, so that it takes its age (seq) from the one
  // sequence of both.
  return appendWithRoom(size, [&] {
    Statement ins(db_.get(), "INSERT INTO kept (doc) VALUES (?1)");
    if (!ins) return false;
    sqlite3_bind_blob64(ins.get(), 1, doc.data(), doc.size(), SQLITE_STATIC);
    if (ins.step() != SQLITE_DONE) return false;
    // Read before the next INSERT, which would replace it with the rowid of the `set_aside` row.
    const int64_t seq = sqlite3_last_insert_rowid(db_.get());
    Statement move(db_.get(),
                   "INSERT INTO set_aside (seq, doc, reason, at) "
                   "SELECT seq, doc, ?2, ?3 FROM kept WHERE seq = ?1");
    if (!move) return false;
    sqlite3_bind_int64(move.get(), 1, seq);
    sqlite3_bind_text(move.get(), 2, reason.data(), static_cast<int>(reason.size()), SQLITE_STATIC);
    sqlite3_bind_int64(move.get(), 3, atSeconds);
    if (move.step() != SQLITE_DONE) return false;
    Statement del(db_.get(), "DELETE FROM kept WHERE seq = ?1");
    if (!del) return false;
    sqlite3_bind_int64(del.get(), 1, seq);
    if (del.step() != SQLITE_DONE) return false;
    // `count_` stays, since the record enters and leaves `kept` within this step, but its bytes
    // remain in the file and are counted.
    ++asideCount_;
    bytes_ += size;
    return true;
  });
}

// Rows read before a failure are still returned, so the caller has to look at `error`, which is
// left untouched on success.
std::vector<SetAsideRecord> OutboxStore::setAsideRecords(MaybeError* error) {
  std::vector<SetAsideRecord> out;
  Statement st(db_.get(), "SELECT seq, doc, reason, at FROM set_aside ORDER BY seq");
  if (!st) {
    *error = failure();
    return out;
  }
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    SetAsideRecord r;
    r.seq = sqlite3_column_int64(st.get(), 0);
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st.get(), 1));
    // An empty document gives a null pointer and length 0, hence an empty range.
    r.doc.assign(p, p + sqlite3_column_bytes(st.get(), 1));
    const unsigned char* reason = sqlite3_column_text(st.get(), 2);
    r.reason = reason ? reinterpret_cast<const char*>(reason) : "";
    r.atSeconds = sqlite3_column_int64(st.get(), 3);
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) *error = failure();
  return out;
}

// An empty `seqs` releases every set-aside record. Unknown or repeated numbers add nothing: with
// only 5 set aside, {5, 5, 9} gives `released` = 1. One failure undoes the whole call and sets the
// count back to 0.
MaybeError OutboxStore::release(const std::vector<int64_t>& seqs, int64_t* released) {
  *released = 0;
  auto fail = [&]() {
    Error e = failure();
    exec("ROLLBACK");
    *released = 0;
    return e;
  };
  if (exec("BEGIN IMMEDIATE")) return fail();
  // Both statements share one condition, so exactly the rows copied are dropped. A null `seq` goes
  // with a condition that has no parameter to bind.
  auto moveWhere = [&](const char* where, const int64_t* seq) {
    const std::string cond = where;
    Statement back(db_.get(),
                   ("INSERT INTO kept (seq, doc) SELECT seq, doc FROM set_aside " + cond).c_str());
    Statement drop(db_.get(), ("DELETE FROM set_aside " + cond).c_str());
    if (!back || !drop) return false;
    if (seq) {
      sqlite3_bind_int64(back.get(), 1, *seq);
      sqlite3_bind_int64(drop.get(), 1, *seq);
    }
    if (back.step() != SQLITE_DONE) return false;
    *released += sqlite3_changes(db_.get());
    return drop.step() == SQLITE_DONE;
  };
  if (seqs.empty()) {
    if (!moveWhere("", nullptr)) return fail();
  } else {
    for (int64_t seq : seqs) {
      if (!moveWhere("WHERE seq = ?1", &seq)) return fail();
    }
  }
  if (exec("COMMIT")) return fail();
  recount();
  return std::nullopt;
}

}  // namespace qx
