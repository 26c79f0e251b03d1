#include "outbox/outbox_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "outbox/outbox_sql.h"

namespace qx {
namespace {

// Readers and the writer are one connection, so a busy wait only covers a
// second process (qxgate-outbox, or someone with the sqlite3 tool).
constexpr int kBusyTimeoutMs = 2000;

// The log is checkpointed when it holds this much (wal_autocheckpoint). Its
// reserve covers it with its frame headers, transactions beyond it until the
// checkpoint, and the shared-memory index (32 KB); the log file itself is
// kept at its part of the reserve (journal_size_limit), so that its blocks
// stay the outbox's.
constexpr int64_t kIndexBytes = 32768;
int64_t logLimit(int64_t limitBytes) { return std::clamp<int64_t>(limitBytes / 16, 16384, 1 << 20); }
int64_t logFileBytes(int64_t limitBytes) { return 4 * logLimit(limitBytes); }
int64_t reserveFor(int64_t limitBytes) { return logFileBytes(limitBytes) + kIndexBytes; }

// The records' reserve: the main file is not cut below it, its free pages
// kept for records, so that a full flash still takes some 2,000 joints of
// 1.5 KB (a joint takes 1.4 to 2 KB of pages), over half an hour at a joint
// a second. At most 4 MB, an eighth of the limit and a sixteenth of the
// flash, and within the limit less the log's reserve.
int64_t recordReserveFor(int64_t limitBytes, int64_t flashBytes) {
  const int64_t most = std::min<int64_t>({4 << 20, limitBytes / 8, flashBytes / 16});
  return std::max<int64_t>(0, std::min(most, limitBytes - reserveFor(limitBytes)));
}

int64_t fileBytes(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

bool isDamageCode(int code) {
  code &= 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

}  // namespace

// The last connection to close checkpoints the log; with no size limit in
// force it keeps the log file (and the index) as they are, reserve and all.
void OutboxStore::Closer::operator()(sqlite3* db) const {
  sqlite3_exec(db, "PRAGMA journal_size_limit=-1", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
}

OutboxStore::OutboxStore(sqlite3* db, int64_t limitBytes) : db_(db), limitBytes_(limitBytes) {}
OutboxStore::OutboxStore(OutboxStore&&) noexcept = default;
OutboxStore& OutboxStore::operator=(OutboxStore&&) noexcept = default;
OutboxStore::~OutboxStore() = default;

Error OutboxStore::failure() const { return outboxSqlError(db_.get(), path_); }

std::optional<OutboxStore> OutboxStore::open(const std::string& path, int64_t limitBytes,
                                             MaybeError* error, OpenFailure* kind, bool holdReserve) {
  OpenFailure ignored;
  if (kind == nullptr) kind = &ignored;
  *kind = OpenFailure::None;
  // A salvage cut short between its two renames left the fresh file beside.
  struct stat st{};
  const std::string salvaged = path + kSalvageSuffix;
  if (::stat(path.c_str(), &st) != 0 && ::stat(salvaged.c_str(), &st) == 0) {
    std::rename(salvaged.c_str(), path.c_str());
  }
  const bool present = ::stat(path.c_str(), &st) == 0;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  OutboxStore store(raw, limitBytes);
  store.path_ = path;
  auto fail = [&](int code) {
    *error = store.failure();
    *kind = isDamageCode(code) || (present && !S_ISREG(st.st_mode)) ? OpenFailure::Damaged
                                                                     : OpenFailure::Unavailable;
    return std::nullopt;
  };
  if (rc == SQLITE_OK && present && S_ISREG(st.st_mode) &&
      sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK &&
      (sqlite3_errcode(raw) == SQLITE_READONLY || sqlite3_errcode(raw) == SQLITE_CANTOPEN)) {
    // A WAL file on a read-only flash cannot make its index: read it as it
    // stands (immutable), so its records can still be delivered.
    std::string uri = "file:";
    for (char c : path) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      uri += (c == '%' || c == '?' || c == '#') ? std::string(hex) : std::string(1, c);
    }
    uri += "?immutable=1";
    store.db_.reset();
    raw = nullptr;
    rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                         nullptr);
    store.db_.reset(raw);
    if (rc == SQLITE_OK && store.recount()) return fail(sqlite3_errcode(raw));
    if (rc == SQLITE_OK) return store;
  }
  if (rc != SQLITE_OK) return fail(rc);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // The log and index files stay when the last connection closes (see
  // Closer): deleted, their blocks would go back to the file system.
  int persist = 1;
  sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // The log's share follows the flash when it is smaller than the limit: a
  // log sized for the limit would fill a small flash before its checkpoint,
  // and a checkpoint needs room on the flash it no longer has, so the file
  // would take nothing more.
  int64_t flashBytes = limitBytes;
  {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct statvfs fs{};
    if (::statvfs(dir.c_str(), &fs) == 0) {
      flashBytes = static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_frsize);
    }
  }
  const int64_t logBase = std::min(limitBytes, flashBytes);
  store.logFileBytes_ = logFileBytes(logBase);
  store.recordReserve_ = recordReserveFor(limitBytes, flashBytes);
  // The log file is not cut below its reserve: once a checkpoint has written
  // it back, the next transaction writes it again from its start, into the
  // blocks it has.
  const std::string sizeLimit = "PRAGMA journal_size_limit=" + std::to_string(store.logFileBytes_);
  const std::string checkpointAt =
      "PRAGMA wal_autocheckpoint=" + std::to_string(std::max<int64_t>(logLimit(logBase) / 4096, 4));
  // auto_vacuum takes effect on a new file only; it lets compact() give free
  // pages back. journal_mode answers with the mode in force; a file that
  // cannot hold a WAL stays in its old mode, which the first write shows.
  // A file read through its log and index on a read-only flash refuses the
  // settings that would write; it is read as it is.
  for (const char* sql : {"PRAGMA auto_vacuum=INCREMENTAL", "PRAGMA journal_mode=WAL",
                          "PRAGMA synchronous=FULL", sizeLimit.c_str(), checkpointAt.c_str()}) {
    if (store.exec(sql) && !store.readOnly()) return fail(sqlite3_errcode(raw));
  }
  // A read-only file of an older version may lack the set-aside table; it
  // is then read as empty.
  for (const char* sql : {kKeptSchema, kSetAsideSchema}) {
    if (store.exec(sql) && !store.readOnly()) return fail(sqlite3_errcode(raw));
  }
  // New records are numbered after every set-aside one, also in a file whose
  // numbering was lost (a salvage by an older version kept the records but
  // not the count): a released record must find its number free. A file
  // that cannot take the write (a full flash) is still opened.
  if (!store.readOnly()) {
    for (const char* sql :
         {"INSERT INTO sqlite_sequence (name, seq) SELECT 'kept', 0 WHERE NOT EXISTS "
          "(SELECT 1 FROM sqlite_sequence WHERE name = 'kept')",
          "UPDATE sqlite_sequence SET seq = (SELECT max(seq) FROM set_aside) WHERE name = 'kept' "
          "AND seq < (SELECT coalesce(max(seq), 0) FROM set_aside)"}) {
      (void)store.exec(sql);
    }
  }
  std::string check;
  if (auto e = outboxQuickCheck(raw, &check)) {
    *error = Error{"outbox " + path + ": " + e->message};
    *kind = OpenFailure::Damaged;
    return std::nullopt;
  }
  if (check != "ok") {
    *error = Error{"outbox " + path + ": " + check};
    *kind = OpenFailure::Damaged;
    return std::nullopt;
  }
  if (store.recount()) return fail(sqlite3_errcode(raw));
  store.dataVersion_ = store.pragmaValue("PRAGMA data_version");
  if (holdReserve && !store.readOnly()) {
    // A log left by a kill is written back first, so that the next
    // transaction writes the log from its start, within the blocks it has.
    // A blob the reserve was made with and that a kill left undropped goes.
    store.holdReserve_ = true;
    (void)store.exec("PRAGMA wal_checkpoint(PASSIVE)");
    (void)store.exec("DROP TABLE IF EXISTS reserve_fill");
    store.growToReserve();
  }
  return store;
}

void OutboxStore::growToReserve() {
  const int64_t pageSize = pragmaValue("PRAGMA page_size");
  const int64_t pages = pragmaValue("PRAGMA page_count");
  if (pageSize <= 0 || pages < 0) return;
  const std::string logPath = path_ + "-wal";
  const int64_t mainMissing = std::max<int64_t>(0, recordReserve_ - pages * pageSize);
  const int64_t logMissing = std::max<int64_t>(0, logFileBytes_ - fileBytes(logPath));
  if (mainMissing == 0 && logMissing == 0) {
    reserveHeld_ = true;
    return;
  }
  // Made only while the flash has room for it and as much again.
  struct statvfs fs{};
  if (::statvfs(path_.c_str(), &fs) != 0 ||
      static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) <
          2 * (mainMissing + logMissing)) {
    return;
  }
  if (mainMissing > 0) {
    // The file grows by a blob written in and dropped again: its pages stay
    // on the free list (incremental auto-vacuum gives them back only when
    // asked), written out to the main file by the checkpoint.
    if (exec("BEGIN IMMEDIATE")) return;
    bool ok = !exec("CREATE TABLE reserve_fill (b BLOB)");
    if (ok) {
      Statement ins(db_.get(), "INSERT INTO reserve_fill (b) VALUES (zeroblob(?1))");
      sqlite3_bind_int64(ins.get(), 1, mainMissing);
      ok = ins && ins.step() == SQLITE_DONE;
    }
    if (!ok || exec("COMMIT")) {
      exec("ROLLBACK");
      return;
    }
    if (exec("DROP TABLE reserve_fill") || exec("PRAGMA wal_checkpoint(RESTART)")) return;
  }
  // The log file is lengthened to its reserve with zeros, under the write
  // lock (no frame is appended meanwhile). SQLite reads a log only up to its
  // last valid frame, so the zeros are never taken for one.
  const int64_t logNow = fileBytes(logPath);
  if (logNow < logFileBytes_) {
    if (exec("BEGIN IMMEDIATE")) return;
    bool ok = false;
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      static const std::vector<char> zeros(1 << 16, 0);
      ok = true;
      for (int64_t at = logNow; ok && at < logFileBytes_;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(logFileBytes_ - at, zeros.size()));
        const ssize_t w = ::pwrite(fd, zeros.data(), n, at);
        ok = w > 0;
        if (ok) at += w;
      }
      ok = ok && ::fdatasync(fd) == 0;
      ::close(fd);
    }
    exec("COMMIT");
    if (!ok) return;
  }
  reserveHeld_ = true;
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

int64_t OutboxStore::pragmaValue(const char* sql) {
  Statement st(db_.get(), sql);
  if (!st || st.step() != SQLITE_ROW) return -1;
  return sqlite3_column_int64(st.get(), 0);
}

MaybeError OutboxStore::recount() {
  Statement kept(db_.get(), "SELECT count(*), total(length(doc)) FROM kept");
  if (!kept || kept.step() != SQLITE_ROW) return failure();
  count_ = sqlite3_column_int64(kept.get(), 0);
  bytes_ = static_cast<int64_t>(sqlite3_column_double(kept.get(), 1));
  asideCount_ = 0;
  Statement aside(db_.get(), "SELECT count(*), total(length(doc)) FROM set_aside");
  if (aside && aside.step() == SQLITE_ROW) {
    asideCount_ = sqlite3_column_int64(aside.get(), 0);
    bytes_ += static_cast<int64_t>(sqlite3_column_double(aside.get(), 1));
  }
  return std::nullopt;
}

bool OutboxStore::readOnly() const { return sqlite3_db_readonly(db_.get(), "main") == 1; }

std::optional<int64_t> OutboxStore::room() {
  const int64_t pageSize = pragmaValue("PRAGMA page_size");
  const int64_t pages = pragmaValue("PRAGMA page_count");
  const int64_t free = pragmaValue("PRAGMA freelist_count");
  if (pageSize < 0 || pages < 0 || free < 0) return std::nullopt;
  const int64_t withinLimit = limitBytes_ - reserveFor(limitBytes_) - (pages - free) * pageSize;
  // The flash may be smaller than the limit, or shared: the main file may
  // take the free pages it has and what the file system has left, less what
  // the log's reserve (on a flash much smaller than the limit, a quarter of
  // it) lacks of the log and index files as they are (a log that cannot grow
  // cannot even record a removal), and less the pages added since the last
  // checkpoint that the main file has yet to take.
  struct statvfs fs{};
  if (::statvfs(path_.c_str(), &fs) != 0) return withinLimit;
  const int64_t flashBytes = static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_frsize);
  const int64_t logHeld = fileBytes(path_ + "-wal") + fileBytes(path_ + "-shm");
  const int64_t logLacks =
      std::max<int64_t>(0, std::min(reserveFor(limitBytes_), flashBytes / 4) - logHeld);
  const int64_t growth = std::max<int64_t>(0, pages * pageSize - fileBytes(path_));
  const int64_t onFlash = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) -
                          growth + free * pageSize - logLacks;
  return std::min(withinLimit, onFlash);
}

int64_t OutboxStore::footprintBytes() {
  int64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st{};
    if (::stat((path_ + suffix).c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}

int64_t OutboxStore::dropOldest() {
  // The oldest of either table: a set-aside record ages like a waiting one.
  Statement kept(db_.get(),
                 "DELETE FROM kept WHERE seq = (SELECT min(seq) FROM kept) AND seq < "
                 "coalesce((SELECT min(seq) FROM set_aside), 9223372036854775807) "
                 "RETURNING length(doc)");
  if (!kept) return -1;
  int rc = kept.step();
  if (rc == SQLITE_ROW) {
    const int64_t size = sqlite3_column_int64(kept.get(), 0);
    if (kept.step() != SQLITE_DONE) return -1;
    --count_;
    bytes_ -= size;
    return size;
  }
  if (rc != SQLITE_DONE) return -1;
  Statement aside(db_.get(),
                  "DELETE FROM set_aside WHERE seq = (SELECT min(seq) FROM set_aside) "
                  "RETURNING length(doc)");
  if (!aside || aside.step() != SQLITE_ROW) return -1;
  const int64_t size = sqlite3_column_int64(aside.get(), 0);
  if (aside.step() != SQLITE_DONE) return -1;
  --asideCount_;
  bytes_ -= size;
  return size;
}

AppendResult OutboxStore::appendWithRoom(int64_t size, const std::function<bool()>& insert) {
  // One try: make room for the document (and `extra` more oldest records
  // when the flash itself is full), then add it, all in one transaction.
  auto attempt = [&](int64_t extra, int* code) {
    AppendResult out;
    const int64_t count = count_, aside = asideCount_, bytes = bytes_;
    auto fail = [&]() {
      *code = sqlite3_extended_errcode(db_.get());
      out.error = failure();
      exec("ROLLBACK");
      count_ = count;
      asideCount_ = aside;
      bytes_ = bytes;
      out.dropped = 0;
      return out;
    };
    if (exec("BEGIN IMMEDIATE")) return fail();
    const int64_t need = size + 256;  // the document and its cell, roughly
    for (;;) {
      const std::optional<int64_t> have = room();
      if (!have) return fail();
      const bool fits = *have >= need;
      if (fits && extra == 0) break;
      if (count_ + asideCount_ == 0) break;  // alone, it is kept if the flash takes it
      if (dropOldest() < 0) return fail();
      ++out.dropped;
      if (fits) --extra;
    }
    if (!insert()) return fail();
    if (exec("COMMIT")) return fail();
    return out;
  };
  if (holdReserve_ && !reserveHeld_) growToReserve();
  int code = 0;
  AppendResult r = attempt(0, &code);
  // A full flash: the log is written back, so the next try writes it from
  // its start within the blocks it has, then the oldest records make way for
  // the new one, ever more of them, until it fits.
  for (int64_t extra = 1; r.error && (code & 0xff) == SQLITE_FULL; extra *= 2) {
    exec("PRAGMA wal_checkpoint(RESTART)");
    const int64_t before = count_ + asideCount_;
    r = attempt(std::min(extra, before), &code);
    if (extra >= before) break;
  }
  return r;
}

AppendResult OutboxStore::append(const std::vector<uint8_t>& doc) { return appendMany({&doc}); }

AppendResult OutboxStore::appendMany(const std::vector<const std::vector<uint8_t>*>& docs) {
  int64_t size = 0;
  for (const auto* d : docs) size += static_cast<int64_t>(d->size());
  std::vector<int64_t> seqs;
  AppendResult r = appendWithRoom(size, [&] {
    seqs.clear();
    Statement ins(db_.get(), "INSERT INTO kept (doc) VALUES (?1)");
    if (!ins) return false;
    for (const auto* d : docs) {
      ins.reset();
      sqlite3_bind_blob64(ins.get(), 1, d->data(), d->size(), SQLITE_STATIC);
      if (ins.step() != SQLITE_DONE) return false;
      seqs.push_back(sqlite3_last_insert_rowid(db_.get()));
      ++count_;
      bytes_ += static_cast<int64_t>(d->size());
    }
    return true;
  });
  if (!r.error) r.seqs = std::move(seqs);
  return r;
}

MaybeError OutboxStore::rewrite(const std::vector<int64_t>& seqs,
                                const std::function<void(int64_t, std::vector<uint8_t>*)>& change) {
  auto fail = [&] {
    Error e = failure();
    exec("ROLLBACK");
    return e;
  };
  if (exec("BEGIN IMMEDIATE")) return fail();
  Statement get(db_.get(), "SELECT doc FROM kept WHERE seq = ?1");
  Statement put(db_.get(), "UPDATE kept SET doc = ?1 WHERE seq = ?2");
  if (!get || !put) return fail();
  for (int64_t seq : seqs) {
    get.reset();
    sqlite3_bind_int64(get.get(), 1, seq);
    const int rc = get.step();
    if (rc == SQLITE_DONE) continue;  // delivered or set aside meanwhile
    if (rc != SQLITE_ROW) return fail();
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(get.get(), 0));
    std::vector<uint8_t> doc(p, p + sqlite3_column_bytes(get.get(), 0));
    get.reset();
    const size_t size = doc.size();
    change(seq, &doc);
    if (doc.size() != size) continue;  // the same size only: no room to make
    put.reset();
    sqlite3_bind_blob64(put.get(), 1, doc.data(), doc.size(), SQLITE_STATIC);
    sqlite3_bind_int64(put.get(), 2, seq);
    if (put.step() != SQLITE_DONE) return fail();
  }
  get.finalize();
  put.finalize();
  if (exec("COMMIT")) return fail();
  return std::nullopt;
}

std::vector<KeptRecord> OutboxStore::peekOldest(size_t n, int64_t afterSeq, MaybeError* error,
                                                bool* damaged, int64_t maxBytes) {
  std::vector<KeptRecord> out;
  Statement st(db_.get(),
               "SELECT seq, length(doc), doc FROM kept WHERE seq > ?1 ORDER BY seq LIMIT ?2");
  if (!st) {
    *error = failure();
    if (damaged) *damaged = isDamageCode(sqlite3_errcode(db_.get()));
    return out;
  }
  sqlite3_bind_int64(st.get(), 1, afterSeq);
  sqlite3_bind_int64(st.get(), 2, static_cast<int64_t>(n));
  int rc;
  int64_t bytes = 0;
  while ((rc = st.step()) == SQLITE_ROW) {
    // The length first: a record past the bytes is not read.
    bytes += sqlite3_column_int64(st.get(), 1);
    if (!out.empty() && bytes > maxBytes) {
      rc = SQLITE_DONE;
      break;
    }
    KeptRecord r;
    r.seq = sqlite3_column_int64(st.get(), 0);
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st.get(), 2));
    r.doc.assign(p, p + sqlite3_column_bytes(st.get(), 2));
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) {
    *error = failure();
    if (damaged) *damaged = isDamageCode(rc);
  }
  return out;
}

std::optional<KeptRecord> OutboxStore::peek(MaybeError* error) {
  std::vector<KeptRecord> one = peekOldest(1, 0, error);
  if (one.empty()) return std::nullopt;
  return std::move(one.front());
}

MaybeError OutboxStore::remove(const std::vector<int64_t>& seqs) {
  if (seqs.empty()) return std::nullopt;
  const int64_t count = count_, bytes = bytes_;
  auto fail = [&]() {
    Error e = failure();
    exec("ROLLBACK");
    count_ = count;
    bytes_ = bytes;
    return e;
  };
  if (exec("BEGIN IMMEDIATE")) return fail();
  Statement st(db_.get(), "DELETE FROM kept WHERE seq = ?1 RETURNING length(doc)");
  if (!st) return fail();
  for (int64_t seq : seqs) {
    st.reset();
    sqlite3_bind_int64(st.get(), 1, seq);
    int rc = st.step();
    if (rc == SQLITE_ROW) {
      --count_;
      bytes_ -= sqlite3_column_int64(st.get(), 0);
      rc = st.step();
    }
    if (rc != SQLITE_DONE) return fail();
  }
  st.finalize();
  if (exec("COMMIT")) return fail();
  return std::nullopt;
}

MaybeError OutboxStore::compact() {
  const int64_t pageSize = pragmaValue("PRAGMA page_size");
  const int64_t pages = pragmaValue("PRAGMA page_count");
  const int64_t free = pragmaValue("PRAGMA freelist_count");
  if (pageSize <= 0 || pages < 0 || free < 0) return failure();
  const int64_t keep = (recordReserve_ + pageSize - 1) / pageSize;
  const int64_t excess = std::min(free, pages - keep);
  if (excess > 0) {
    const std::string vacuum = "PRAGMA incremental_vacuum(" + std::to_string(excess) + ")";
    if (auto e = exec(vacuum.c_str())) return e;
  }
  return exec("PRAGMA wal_checkpoint(RESTART)");
}

bool OutboxStore::changedElsewhere() {
  const int64_t v = pragmaValue("PRAGMA data_version");
  if (v == dataVersion_) return false;
  dataVersion_ = v;
  recount();
  return true;
}

}  // namespace qx
