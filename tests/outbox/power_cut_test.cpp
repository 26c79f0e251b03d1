// The outbox file under a power cut: an SQLite file system layer in this
// process (put in as SQLite's default) keeps, for every file, what it held
// at its last sync, and a cut puts that back: every write not yet synced is
// forgotten, as the flash forgets it when the power goes (the -shm index,
// which lives in memory, goes too). The cut falls at a random write or sync
// while records are kept and removed (delivered). After the power comes
// back the file opens, every record it reported kept is there, in order,
// and no record it reported removed is back; the operation under way at the
// cut took effect whole or not at all.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "outbox/outbox_store.h"
#include "support/sandbox_root.h"

namespace qx {
namespace {

// ---- The layer: the unix file system, with what was synced remembered ----

struct Lossy {
  std::mutex mu;
  sqlite3_vfs* real = nullptr;
  sqlite3_vfs vfs{};
  sqlite3_io_methods io{};
  // Per file: its content at its last sync, kept from its first change after
  // that sync until the next.
  std::map<std::string, std::string> atLastSync;
  int64_t writesLeft = -1;  // the cut falls on this write or sync (-1: none planned)
  bool powerOff = false;
};
Lossy& lossy() {
  static Lossy l;
  return l;
}

struct LossyFile {
  sqlite3_file base;  // first: SQLite sees this
  std::string name;
  sqlite3_file* real;  // the unix file, allocated after this struct
};

std::string contentOf(sqlite3_file* f) {
  sqlite3_int64 size = 0;
  f->pMethods->xFileSize(f, &size);
  std::string out(static_cast<size_t>(size), '\0');
  if (size > 0) f->pMethods->xRead(f, out.data(), static_cast<int>(size), 0);
  return out;
}

// True when the power is off (the call is dropped); counts down to the cut.
// REQUIRES: lossy().mu held.
bool cutNow() {
  Lossy& l = lossy();
  if (l.powerOff) return true;
  if (l.writesLeft > 0 && --l.writesLeft == 0) l.powerOff = true;
  return l.powerOff;
}

void rememberBeforeChange(LossyFile* f) {
  Lossy& l = lossy();
  if (!l.atLastSync.count(f->name)) l.atLastSync[f->name] = contentOf(f->real);
}

LossyFile* asLossy(sqlite3_file* f) { return reinterpret_cast<LossyFile*>(f); }

int xClose(sqlite3_file* f) {
  LossyFile* lf = asLossy(f);
  const int rc = lf->real->pMethods ? lf->real->pMethods->xClose(lf->real) : SQLITE_OK;
  lf->name.~basic_string();
  return rc;
}
int xRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return asLossy(f)->real->pMethods->xRead(asLossy(f)->real, buf, n, off);
}
int xWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  std::lock_guard<std::mutex> lk(lossy().mu);
  if (cutNow()) return SQLITE_OK;  // the power is gone: nothing reaches the flash
  rememberBeforeChange(asLossy(f));
  return asLossy(f)->real->pMethods->xWrite(asLossy(f)->real, buf, n, off);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  std::lock_guard<std::mutex> lk(lossy().mu);
  if (cutNow()) return SQLITE_OK;
  rememberBeforeChange(asLossy(f));
  return asLossy(f)->real->pMethods->xTruncate(asLossy(f)->real, size);
}
int xSync(sqlite3_file* f, int flags) {
  std::lock_guard<std::mutex> lk(lossy().mu);
  if (cutNow()) return SQLITE_OK;
  lossy().atLastSync.erase(asLossy(f)->name);  // on the flash now
  return asLossy(f)->real->pMethods->xSync(asLossy(f)->real, flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return asLossy(f)->real->pMethods->xFileSize(asLossy(f)->real, size);
}
int xLock(sqlite3_file* f, int l) { return asLossy(f)->real->pMethods->xLock(asLossy(f)->real, l); }
int xUnlock(sqlite3_file* f, int l) { return asLossy(f)->real->pMethods->xUnlock(asLossy(f)->real, l); }
int xCheckReservedLock(sqlite3_file* f, int* out) {
  return asLossy(f)->real->pMethods->xCheckReservedLock(asLossy(f)->real, out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  return asLossy(f)->real->pMethods->xFileControl(asLossy(f)->real, op, arg);
}
int xSectorSize(sqlite3_file* f) { return asLossy(f)->real->pMethods->xSectorSize(asLossy(f)->real); }
int xDeviceCharacteristics(sqlite3_file* f) {
  return asLossy(f)->real->pMethods->xDeviceCharacteristics(asLossy(f)->real);
}
int xShmMap(sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
  return asLossy(f)->real->pMethods->xShmMap(asLossy(f)->real, pg, sz, extend, p);
}
int xShmLock(sqlite3_file* f, int off, int n, int flags) {
  return asLossy(f)->real->pMethods->xShmLock(asLossy(f)->real, off, n, flags);
}
void xShmBarrier(sqlite3_file* f) { asLossy(f)->real->pMethods->xShmBarrier(asLossy(f)->real); }
int xShmUnmap(sqlite3_file* f, int del) {
  return asLossy(f)->real->pMethods->xShmUnmap(asLossy(f)->real, del);
}

int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  Lossy& l = lossy();
  LossyFile* lf = asLossy(f);
  new (&lf->name) std::string(name ? name : "");
  lf->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(lf) + sizeof(LossyFile));
  std::memset(lf->real, 0, static_cast<size_t>(l.real->szOsFile));
  const int rc = l.real->xOpen(l.real, name, lf->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    lf->name.~basic_string();
    f->pMethods = nullptr;
    return rc;
  }
  f->pMethods = &l.io;
  return SQLITE_OK;
}
int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
  {
    std::lock_guard<std::mutex> lk(lossy().mu);
    if (cutNow()) return SQLITE_OK;
  }
  return lossy().real->xDelete(lossy().real, name, syncDir);
}
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return lossy().real->xAccess(lossy().real, name, flags, out);
}
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return lossy().real->xFullPathname(lossy().real, name, n, out);
}

void installLossy() {
  Lossy& l = lossy();
  if (l.real != nullptr) return;
  l.real = sqlite3_vfs_find("unix");
  l.vfs = *l.real;
  l.vfs.szOsFile = static_cast<int>(sizeof(LossyFile)) + l.real->szOsFile;
  l.vfs.zName = "qx-lossy";
  l.vfs.pNext = nullptr;
  l.vfs.xOpen = xOpen;
  l.vfs.xDelete = xDelete;
  l.vfs.xAccess = xAccess;
  l.vfs.xFullPathname = xFullPathname;
  l.io = sqlite3_io_methods{2,       xClose,      xRead,      xWrite,      xTruncate,
                            xSync,   xFileSize,   xLock,      xUnlock,     xCheckReservedLock,
                            xFileControl, xSectorSize, xDeviceCharacteristics, xShmMap,
                            xShmLock, xShmBarrier, xShmUnmap, nullptr, nullptr};
  sqlite3_vfs_register(&l.vfs, /*makeDflt=*/1);
}

// Puts back every file's synced content (the process's connections are
// closed by then) and forgets the in-memory index.
void restoreAfterCut(const std::string& dbPath) {
  Lossy& l = lossy();
  std::lock_guard<std::mutex> lk(l.mu);
  for (const auto& [name, content] : l.atLastSync) {
    FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) continue;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  l.atLastSync.clear();
  ::unlink((dbPath + "-shm").c_str());
  l.powerOff = false;
  l.writesLeft = -1;
}

// ---- The workload ----

std::vector<uint8_t> recordBytes(int32_t n) {
  std::vector<uint8_t> out(300 + (n * 53) % 900);
  for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<uint8_t>(n * 17 + k);
  std::memcpy(out.data(), &n, sizeof n);
  return out;
}
int32_t numberOf(const std::vector<uint8_t>& doc) {
  int32_t n = 0;
  std::memcpy(&n, doc.data(), sizeof n);
  return n;
}

TEST(OutboxPowerCut, WritesNotSyncedAreLostButNothingReportedKeptOrRemovedIs) {
  installLossy();
  std::mt19937 random(std::random_device{}());
  int cutsInsideAnOperation = 0;
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    test::SandboxRoot dir;
    const std::string path = dir.resolve("/outbox.db");
    std::deque<int32_t> model;  // what the file must hold, oldest first
    int32_t next = 1;
    // What the operation under way at the cut would have made of the model.
    std::optional<std::deque<int32_t>> ifDone;
    {
      MaybeError err;
      auto store = OutboxStore::open(path, int64_t{8} << 20, &err);
      ASSERT_TRUE(store) << err->message;
      {
        std::lock_guard<std::mutex> lk(lossy().mu);
        lossy().writesLeft = std::uniform_int_distribution<int64_t>(1, 600)(random);
      }
      for (int op = 0; op < 400; ++op) {
        std::deque<int32_t> after = model;
        bool ok = false;
        if (model.empty() || random() % 3 != 0) {
          // Keep one to four records in one transaction.
          const int k = 1 + static_cast<int>(random() % 4);
          std::vector<std::vector<uint8_t>> docs;
          for (int i = 0; i < k; ++i) docs.push_back(recordBytes(next + i));
          std::vector<const std::vector<uint8_t>*> ptrs;
          for (const auto& d : docs) ptrs.push_back(&d);
          for (int i = 0; i < k; ++i) after.push_back(next + i);
          next += k;
          ok = !store->appendMany(ptrs).error;
        } else {
          // Deliver the oldest few: they leave in one transaction.
          std::vector<KeptRecord> oldest = store->peekOldest(1 + random() % 5, 0, &err);
          std::vector<int64_t> seqs;
          for (const KeptRecord& r : oldest) {
            seqs.push_back(r.seq);
            after.pop_front();
          }
          ok = !oldest.empty() && !store->remove(seqs);
        }
        bool off;
        {
          std::lock_guard<std::mutex> lk(lossy().mu);
          off = lossy().powerOff;
        }
        if (off) {
          ifDone = after;  // cut during this one: it may or may not have taken effect
          break;
        }
        ASSERT_TRUE(ok) << "operation " << op;
        model = after;
      }
    }  // the connection closes; with the power off nothing it writes lands
    restoreAfterCut(path);

    MaybeError err;
    auto store = OutboxStore::open(path, int64_t{8} << 20, &err);
    ASSERT_TRUE(store) << (err ? err->message : "");
    std::deque<int32_t> found;
    for (const KeptRecord& r : store->peekOldest(100000, 0, &err)) {
      EXPECT_EQ(r.doc, recordBytes(numberOf(r.doc))) << "record " << numberOf(r.doc) << " damaged";
      found.push_back(numberOf(r.doc));
    }
    ASSERT_FALSE(err) << err->message;
    if (ifDone && found == *ifDone && found != model) ++cutsInsideAnOperation;
    EXPECT_TRUE(found == model || (ifDone && found == *ifDone))
        << "found " << ::testing::PrintToString(std::vector<int32_t>(found.begin(), found.end()))
        << ", kept " << ::testing::PrintToString(std::vector<int32_t>(model.begin(), model.end()));
  }
  std::printf("%d of 40 cuts fell after an operation's own sync\n", cutsInsideAnOperation);
}

}  // namespace
}  // namespace qx
