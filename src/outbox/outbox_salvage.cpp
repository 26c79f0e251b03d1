// Salvage of a damaged outbox file: what can still be read goes into a fresh
// file, and the damaged one is moved aside for a person.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <algorithm>
#include <limits>
#include <memory>

#include "outbox/outbox_sql.h"
#include "outbox/outbox_store.h"

namespace qx {
namespace {

// Probes past a damaged stretch give up after this many in a row.
constexpr int64_t kMaxFailedProbes = 100000;

std::string utcStamp(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// The largest seq the file may hold, from what can be read of it.
int64_t upperSeq(sqlite3* db, const char* table) {
  int64_t upper = -1;
  for (std::string sql : {std::string("SELECT max(seq) FROM ") + table,
                          std::string("SELECT seq FROM sqlite_sequence WHERE name = 'kept'")}) {
    Statement st(db, sql.c_str());
    if (st && st.step() == SQLITE_ROW) upper = std::max<int64_t>(upper, sqlite3_column_int64(st.get(), 0));
  }
  return upper < 0 ? std::numeric_limits<int64_t>::max() : upper;
}

// Reads the rows of `table` one seek at a time, in seq order. A seek that
// meets a damaged page is tried again one seq further on, so every row on a
// readable page is found. `take` gets each row that reads whole.
template <class Take>
void readRows(sqlite3* db, const char* table, const char* columns, Take take) {
  const int64_t upper = upperSeq(db, table);
  const std::string sql = std::string("SELECT seq, ") + columns + " FROM " + table +
                          " WHERE seq > ?1 ORDER BY seq LIMIT 1";
  Statement st(db, sql.c_str());
  if (!st) return;
  int64_t after = std::numeric_limits<int64_t>::min();
  for (int64_t failed = 0; failed < kMaxFailedProbes && after < upper;) {
    st.reset();
    sqlite3_bind_int64(st.get(), 1, after);
    const int rc = st.step();
    if (rc == SQLITE_DONE) return;
    if (rc == SQLITE_ROW) {
      const int64_t seq = sqlite3_column_int64(st.get(), 0);
      take(st.get());
      after = seq;
      failed = 0;
      continue;
    }
    ++failed;
    after = after < 0 ? 0 : after + 1;
  }
}

bool blobOf(sqlite3_stmt* st, int col, std::vector<uint8_t>* out) {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, col));
  const int n = sqlite3_column_bytes(st, col);
  if (p == nullptr || n <= 0) return false;
  out->assign(p, p + n);
  return true;
}

void syncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The last number the damaged file gave a record, where it can be read.
int64_t lastNumber(sqlite3* db) {
  Statement st(db, "SELECT seq FROM sqlite_sequence WHERE name = 'kept'");
  return st && st.step() == SQLITE_ROW ? sqlite3_column_int64(st.get(), 0) : 0;
}

// `numbering`: the fresh file numbers its next record after it, so no
// record kept later takes the number of a saved one, set aside or waiting.
MaybeError writeFresh(const std::string& path, const std::vector<KeptRecord>& kept,
                      const std::vector<SetAsideRecord>& aside, int64_t numbering) {
  ::unlink(path.c_str());
  ::unlink((path + "-journal").c_str());
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  auto fail = [&]() {
    Error e = outboxSqlError(db.get(), path);
    db.reset();
    ::unlink(path.c_str());
    ::unlink((path + "-journal").c_str());
    return e;
  };
  if (rc != SQLITE_OK) return fail();
  for (const char* sql : {"PRAGMA auto_vacuum=INCREMENTAL", "PRAGMA synchronous=FULL", kKeptSchema,
                          kSetAsideSchema, "BEGIN"}) {
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  }
  Statement ins(db.get(), "INSERT INTO kept (seq, doc) VALUES (?1, ?2)");
  Statement insAside(db.get(), "INSERT INTO set_aside (seq, doc, reason, at) VALUES (?1, ?2, ?3, ?4)");
  if (!ins || !insAside) return fail();
  for (const KeptRecord& r : kept) {
    ins.reset();
    sqlite3_bind_int64(ins.get(), 1, r.seq);
    sqlite3_bind_blob64(ins.get(), 2, r.doc.data(), r.doc.size(), SQLITE_STATIC);
    if (ins.step() != SQLITE_DONE) return fail();
  }
  for (const SetAsideRecord& r : aside) {
    insAside.reset();
    sqlite3_bind_int64(insAside.get(), 1, r.seq);
    sqlite3_bind_blob64(insAside.get(), 2, r.doc.data(), r.doc.size(), SQLITE_STATIC);
    sqlite3_bind_text(insAside.get(), 3, r.reason.data(), static_cast<int>(r.reason.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(insAside.get(), 4, r.atSeconds);
    if (insAside.step() != SQLITE_DONE) return fail();
  }
  ins.finalize();
  insAside.finalize();
  for (const SetAsideRecord& r : aside) numbering = std::max(numbering, r.seq);
  for (const KeptRecord& r : kept) numbering = std::max(numbering, r.seq);
  Statement number(db.get(), "INSERT INTO sqlite_sequence (name, seq) VALUES ('kept', ?1)");
  sqlite3_exec(db.get(), "DELETE FROM sqlite_sequence WHERE name = 'kept'", nullptr, nullptr, nullptr);
  if (!number) return fail();
  sqlite3_bind_int64(number.get(), 1, numbering);
  if (number.step() != SQLITE_DONE) return fail();
  number.finalize();
  if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  db.reset();
  return std::nullopt;
}

}  // namespace

std::optional<OutboxStore::Salvage> OutboxStore::salvage(const std::string& path,
                                                         int64_t nowSeconds, MaybeError* error) {
  std::vector<KeptRecord> kept;
  std::vector<SetAsideRecord> aside;
  int64_t numbering = 0;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Read only: nothing of the damaged file (nor its log) is changed.
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    if (db) {
      // A file cut short claims more pages than it has; SQLite reads the
      // pages that are there only with this check relaxed (nothing is written).
      sqlite3_exec(db.get(), "PRAGMA writable_schema=ON", nullptr, nullptr, nullptr);
      numbering = lastNumber(db.get());
      readRows(db.get(), "kept", "doc", [&](sqlite3_stmt* row) {
        KeptRecord r;
        r.seq = sqlite3_column_int64(row, 0);
        if (blobOf(row, 1, &r.doc)) kept.push_back(std::move(r));
      });
      readRows(db.get(), "set_aside", "doc, reason, at", [&](sqlite3_stmt* row) {
        SetAsideRecord r;
        r.seq = sqlite3_column_int64(row, 0);
        const unsigned char* reason = sqlite3_column_text(row, 2);
        r.reason = reason ? reinterpret_cast<const char*>(reason) : "";
        r.atSeconds = sqlite3_column_int64(row, 3);
        if (blobOf(row, 1, &r.doc)) aside.push_back(std::move(r));
      });
    }
  }

  const std::string fresh = path + kSalvageSuffix;
  if (auto e = writeFresh(fresh, kept, aside, numbering)) {
    *error = e;
    return std::nullopt;
  }
  Salvage out;
  out.kept = static_cast<int64_t>(kept.size());
  out.setAside = static_cast<int64_t>(aside.size());
  out.movedTo = path + ".damaged-" + utcStamp(nowSeconds);
  // Its log and index go first: a fresh file must never meet them.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (::stat((path + suffix).c_str(), &st) == 0 &&
        std::rename((path + suffix).c_str(), (out.movedTo + suffix).c_str()) != 0) {
      *error = Error{"outbox " + path + ": cannot move the damaged file's " + (suffix + 1) + " aside"};
      ::unlink(fresh.c_str());
      return std::nullopt;
    }
  }
  if (std::rename(path.c_str(), out.movedTo.c_str()) != 0) {
    for (const char* suffix : {"-wal", "-shm"}) {
      std::rename((out.movedTo + suffix).c_str(), (path + suffix).c_str());
    }
    *error = Error{"outbox " + path + ": cannot move the damaged file aside"};
    ::unlink(fresh.c_str());
    return std::nullopt;
  }
  std::rename(fresh.c_str(), path.c_str());
  syncFolderOf(path);
  return out;
}

}  // namespace qx
