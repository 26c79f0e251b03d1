// The outbox against its own faults and the server's refusals: a duplicate
// key on another index, a record refused for good, a damaged, full or
// read-only file, and the size of the files on flash.
#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "outbox/outbox_store.h"
#include "outbox_fixture.h"
#include "support/jongodb_server.h"
#include "support/mockupdb_server.h"

namespace qx::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

bool createUniqueIndex(const std::string& uri, const char* key) {
  mongoc_client_t* c = mongoc_client_new(uri.c_str());
  bson_t* cmd = BCON_NEW("createIndexes", "qxdata", "indexes", "[", "{", "key", "{", key,
                         BCON_INT32(1), "}", "name", "unique_key", "unique", BCON_BOOL(true), "}",
                         "]");
  bson_error_t err;
  bool ok = mongoc_client_command_simple(c, "logdata", cmd, nullptr, nullptr, &err);
  bson_destroy(cmd);
  mongoc_client_destroy(c);
  return ok;
}

// Fault 1: a duplicate key on another unique index is no proof of an earlier
// store; the record is set aside, not reported as stored.
TEST_F(OutboxFaults, ADuplicateKeyOnAnotherIndexIsARefusalNotAnEarlierStore) {
  JongodbServer db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(createUniqueIndex(db.uri(), "jointcount"));
  insertJson(db.uri(), "logdata", "qxdata", {R"({"jointcount": 7})"});
  setAddress(db.uri());
  Outbox& box = makeOutbox();
  std::string clashing, good;
  box.keep(keptDoc(7, 300, &clashing), clashing);
  box.keep(keptDoc(8, 300, &good), good);
  log.clear();
  box.startDelivery();
  ASSERT_TRUE(waitUntilEmpty(30s)) << log.text();
  ASSERT_TRUE(log.waitForLine("Outbox empty: 1 kept records delivered, 1 set aside", 5s)) << log.text();
  EXPECT_EQ(storedCounts(db.uri()), (std::vector<int32_t>{7, 8}));
  EXPECT_EQ(log.text().find("was stored before"), std::string::npos) << log.text();
  EXPECT_EQ(box.setAside(), 1);
  EXPECT_EQ(countLines("Record " + clashing + " set aside in outbox (1 set aside): E11000"), 1)
      << log.text();
}

// Fault 2: one record refused for good is set aside once, with the server's
// reason, and the records behind it are stored in order.
TEST_F(OutboxFaults, ARecordRefusedForGoodIsSetAsideOnceAndTheRestFlowOn) {
  MockupdbServer server("mockupdb_refuse.py", {"2"});
  ASSERT_TRUE(server.ok());
  setAddress(server.uri());
  Outbox& box = makeOutbox();
  std::vector<std::string> ids(5);
  for (int n = 1; n <= 4; ++n) box.keep(keptDoc(n, 300, &ids[n]), ids[n]);
  log.clear();
  box.startDelivery();
  ASSERT_TRUE(waitUntilEmpty(30s)) << log.text();
  ASSERT_TRUE(log.waitForLine("Outbox empty: 3 kept records delivered, 1 set aside", 5s)) << log.text();
  EXPECT_EQ(countLines("Record " + ids[2] + " set aside in outbox (1 set aside): Document failed validation"), 1)
      << log.text();
  EXPECT_EQ(countLines("Record "), 1) << log.text();
  EXPECT_EQ(storedCounts(server.uri()), (std::vector<int32_t>{1, 3, 4}));
  EXPECT_EQ(box.setAside(), 1);
  EXPECT_EQ(box.waiting(), 0);

  // Kept for a person, with the reason and the time, across a restart.
  installOutbox(nullptr);
  box_.reset();
  MaybeError err;
  auto store = OutboxStore::open(path_, int64_t{1} << 20, &err);
  ASSERT_TRUE(store) << err->message;
  auto aside = store->setAsideRecords(&err);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].reason, "Document failed validation");
  EXPECT_EQ(aside[0].atSeconds, 1767225600);
  EXPECT_EQ(store->count(), 0);
}

// A server out of disk space answers each document with a write error that
// says nothing against it: the records stay waiting, none is set aside, and
// they are stored once the server has room again.
TEST_F(OutboxFaults, AServerOutOfDiskSpaceIsTriedAgainUntilItHasRoom) {
  root_.writeFile("/disk-full", "");
  MockupdbServer server("mockupdb_refuse.py", {"--disk-full-while", root_.resolve("/disk-full")});
  ASSERT_TRUE(server.ok());
  setAddress(server.uri());
  Outbox& box = makeOutbox();
  for (int n = 1; n <= 3; ++n) box.keep(keptDoc(n), "");
  log.clear();
  box.startDelivery();
  // Three rounds refused for want of room (every round logs each error).
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (countLines("Out of disk space") < 9 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(countLines("Out of disk space"), 9) << log.text();
  EXPECT_EQ(box.setAside(), 0) << log.text();
  EXPECT_EQ(box.waiting(), 3) << log.text();

  root_.remove("/disk-full");
  ASSERT_TRUE(waitUntilEmpty(30s)) << log.text();
  ASSERT_TRUE(log.waitForLine("Outbox empty: 3 kept records delivered", 5s)) << log.text();
  EXPECT_EQ(storedCounts(server.uri()), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(box.setAside(), 0);
  EXPECT_EQ(countLines("Record "), 0) << log.text();
}

// Faults 3 to 5 on the file itself.
struct FileFault {
  const char* name;
  // Damages the file (40 records kept in it), or mounts something under it.
  void (*damage)(const std::string& path);
  bool someSaved;  // part of the 40 can be read back
  bool noneSaved;  // nothing can
};

void truncateTo60Percent(const std::string& path) {
  std::filesystem::resize_file(path, std::filesystem::file_size(path) * 6 / 10);
}
void garbageInOnePage(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY);
  char junk[64];
  std::memset(junk, 0xA5, sizeof junk);
  ASSERT_EQ(::pwrite(fd, junk, sizeof junk, 4096 * 3), static_cast<ssize_t>(sizeof junk));
  ::close(fd);
}
void garbageThroughout(const std::string& path) {
  const auto size = std::filesystem::file_size(path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (uintmax_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 131 + 7) & 0xff));
}
void directoryInItsPlace(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
}

class DamagedFiles : public OutboxFaults, public ::testing::WithParamInterface<FileFault> {};

TEST_P(DamagedFiles, ReadableRecordsAreSavedTheFileMovedAsideAndTheOutboxWorksOn) {
  {
    MaybeError err;
    auto store = OutboxStore::open(path_, int64_t{50} << 20, &err);
    ASSERT_TRUE(store) << err->message;
    for (int n = 1; n <= 40; ++n) ASSERT_FALSE(store->append(keptDoc(n, 900)).error);
  }
  // The main file holds every record now; without its log (as the sqlite3
  // tool leaves it) the damage is not mended from the log's pages.
  std::filesystem::remove(path_ + "-wal");
  std::filesystem::remove(path_ + "-shm");
  GetParam().damage(path_);
  Outbox& box = makeOutbox();
  Lines lines = log.lines();
  ASSERT_GE(lines.size(), 1u) << log.text();
  const std::string prefix = "Outbox file damaged (outbox " + path_;
  ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  const std::string aside = path_ + ".damaged-20260101T000000Z";
  EXPECT_NE(lines[0].find(" kept and 0 set-aside records saved, the damaged file moved to " + aside),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(std::filesystem::exists(aside));
  const int64_t saved = box.waiting();
  if (GetParam().someSaved) {
    EXPECT_GT(saved, 0);
    EXPECT_LE(saved, 40);
  }
  if (GetParam().noneSaved) {
    EXPECT_EQ(saved, 0);
  }
  EXPECT_NE(lines[0].find("): " + std::to_string(saved) + " kept and"), std::string::npos);

  // The saved ones reach the server once each; the next outage is kept.
  box.startDelivery();
  ASSERT_TRUE(waitUntilEmpty(30s)) << log.text();
  auto counts = storedCounts(uri());
  EXPECT_EQ(static_cast<int64_t>(counts.size()), saved);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_EQ(std::set<int32_t>(counts.begin(), counts.end()).size(), counts.size());
  setAddress("mongodb://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/");
  std::string id;
  log.clear();
  box.keep(keptDoc(99, 300, &id), id);
  EXPECT_EQ(log.lines().back(), "Record " + id + " kept in outbox, 1 waiting");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DamagedFiles,
    ::testing::Values(FileFault{"TruncatedTo60Percent", truncateTo60Percent, true, false},
                      FileFault{"GarbageInOnePage", garbageInOnePage, true, false},
                      FileFault{"GarbageThroughout", garbageThroughout, false, true},
                      FileFault{"ADirectoryInItsPlace", directoryInItsPlace, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Fault 4: a full flash. The newest records are never the ones lost; once
// the server is back every record still kept is stored once, and counted so.
TEST_F(OutboxFaults, OnAFullFlashTheOldestGiveWayAndNothingIsSentTwice) {
  ScratchMount flash(root_.resolve("/media/data"), "256k");
  ASSERT_TRUE(flash.ok());
  setAddress("mongodb://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/");
  Outbox& box = makeOutbox();  // a 50-MB limit on a 256-KB flash
  std::string id;
  for (int n = 1; n <= 150; ++n) {
    box.keep(keptDoc(n, 2000, &id), id);
    // In the file, not in memory: the log stays small enough for its
    // checkpoint to find room on the flash.
    ASSERT_EQ(log.lines().back(), "Record " + id + " kept in outbox, " + std::to_string(box.waiting()) +
                                      " waiting")
        << log.text();
  }
  EXPECT_GT(countLines("Outbox full: dropped "), 0) << log.text();
  EXPECT_EQ(log.text().find("is lost"), std::string::npos);
  const int64_t kept = box.waiting();
  EXPECT_GT(kept, 20);
  EXPECT_LT(kept, 150);

  setAddress(uri());
  log.clear();
  box.startDelivery();
  ASSERT_TRUE(waitUntilEmpty(60s)) << log.text();
  ASSERT_TRUE(log.waitForLine("Outbox empty: " + std::to_string(kept) + " kept records delivered", 5s))
      << log.text();
  auto counts = storedCounts(uri());
  ASSERT_EQ(static_cast<int64_t>(counts.size()), kept);
  // The newest ones, in order, each once.
  for (int64_t i = 0; i < kept; ++i) EXPECT_EQ(counts[i], 150 - kept + 1 + i);
  EXPECT_EQ(log.text().find("was stored before"), std::string::npos) << log.text();
}

// Fault 4: a flash that other files fill. The outbox has a reserve of its
// own there, made while the flash had room: records go into it, none giving
// way, until it is spent; then the oldest give way, never a new one, and none
// waits in memory. The reserve is not given back when the outbox empties,
// nor at a restart.
TEST_F(OutboxFaults, AFlashOthersFilledStillTakesRecordsIntoTheOutboxsOwnReserve) {
  const std::string dir = root_.resolve("/media/data");
  ScratchMount flash(dir, "8m");
  ASSERT_TRUE(flash.ok());
  setAddress("mongodb://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/");
  makeOutbox();
  ASSERT_TRUE(fillFlash(dir));
  int n = 0;
  auto keepInTheFile = [&](int count) {
    std::string id;
    for (int i = 0; i < count; ++i) {
      box_->keep(keptDoc(++n, 1500, &id), id);
      const std::string line = log.lines().back();
      if (line != "Record " + id + " kept in outbox, " + std::to_string(box_->waiting()) + " waiting") {
        return ::testing::AssertionFailure() << "record " << n << ": " << line;
      }
    }
    return ::testing::AssertionSuccess();
  };
  // 100 joints of some 1.5 KB: over a minute and a half at a joint a second.
  ASSERT_TRUE(keepInTheFile(100));
  EXPECT_EQ(countLines("Outbox full: dropped "), 0) << log.text();
  while (countLines("Outbox full: dropped ") == 0 && n < 5000) ASSERT_TRUE(keepInTheFile(1));
  EXPECT_LT(n, 5000) << "the reserve has no end";  // past it, the oldest give way
  EXPECT_EQ(log.text().find("kept in memory"), std::string::npos);

  setAddress(uri());
  box_->startDelivery();
  ASSERT_TRUE(waitUntilEmpty(60s)) << log.text();
  installOutbox(nullptr);
  box_.reset();
  ASSERT_TRUE(fillFlash(dir));  // what the emptied outbox gave back, too
  setAddress("mongodb://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/");
  log.clear();
  makeOutbox();
  ASSERT_TRUE(keepInTheFile(100));
  EXPECT_EQ(countLines("Outbox full: dropped "), 0) << log.text();
}

// A box that starts on a flash already full, with no outbox file yet, has
// no reserve: records wait in memory, and say why.
TEST_F(OutboxFaults, AFreshFileOnAFullFlashHasNoReserveAndRecordsWaitInMemory) {
  const std::string dir = root_.resolve("/media/data");
  ScratchMount flash(dir, "1m");
  ASSERT_TRUE(flash.ok());
  ASSERT_TRUE(fillFlash(dir));
  setAddress("mongodb://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/");
  Outbox& box = makeOutbox();
  std::string id;
  box.keep(keptDoc(1, 1500, &id), id);
  EXPECT_EQ(log.lines().back(), "Record " + id + " kept in memory, 1 waiting") << log.text();
  EXPECT_EQ(box.waitingInMemory(), 1);
  EXPECT_NE(box.fileProblem().find("full"), std::string::npos) << box.fileProblem();
}

// Fault 4: a read-only file. Every readable record is delivered once, counted
// once, though none can be removed; new records wait in memory meanwhile.
TEST_F(OutboxFaults, AReadOnlyFileIsDeliveredOnceAndNewRecordsWaitInMemory) {
  ScratchMount flash(root_.resolve("/media/data"), "4m");
  ASSERT_TRUE(flash.ok());
  {
    MaybeError err;
    auto store = OutboxStore::open(path_, int64_t{50} << 20, &err);
    ASSERT_TRUE(store) << err->message;
    for (int n = 1; n <= 40; ++n) ASSERT_FALSE(store->append(keptDoc(n)).error);
  }
  ASSERT_TRUE(flash.readOnly());
  setAddress("mongodb://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/");
  Outbox& box = makeOutbox();
  EXPECT_EQ(box.waiting(), 40) << log.text();
  std::string id;
  box.keep(keptDoc(41, 300, &id), id);
  EXPECT_EQ(log.lines().back(), "Record " + id + " kept in memory, 41 waiting") << log.text();

  setAddress(uri());
  log.clear();
  box.startDelivery();
  ASSERT_TRUE(waitUntilEmpty(60s)) << log.text();
  ASSERT_TRUE(log.waitForLine("Outbox empty: 41 kept records delivered", 5s)) << log.text();
  std::vector<int32_t> want;
  for (int n = 1; n <= 41; ++n) want.push_back(n);
  EXPECT_EQ(storedCounts(uri()), want);
  EXPECT_EQ(log.text().find("was stored before"), std::string::npos);
}

// A read-only file again, with a batch whose first record the server does
// not take this time (a transient error) while it stores the others: those
// are delivered and counted once and never sent again, the first is tried
// again in its place, and the outbox holds (new records wait behind it)
// until it is stored.
TEST_F(OutboxFaults, OnAReadOnlyFileABatchWhoseFirstRecordFailsSendsEachOtherOnce) {
  ScratchMount flash(root_.resolve("/media/data"), "4m");
  ASSERT_TRUE(flash.ok());
  {
    MaybeError err;
    auto store = OutboxStore::open(path_, int64_t{50} << 20, &err);
    ASSERT_TRUE(store) << err->message;
    for (int n = 1; n <= 10; ++n) ASSERT_FALSE(store->append(keptDoc(n)).error);
  }
  ASSERT_TRUE(flash.readOnly());
  std::mutex mu;
  std::map<int32_t, int> sent;
  bool firstStored = false, heldUntilFirst = true;
  auto send = [&](const std::vector<std::vector<uint8_t>>& docs) {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<RecordOutcome> out;
    for (const auto& d : docs) {
      bson_t b;
      bson_init_static(&b, d.data(), d.size());
      bson_iter_t it;
      const int32_t n = bson_iter_init_find(&it, &b, "jointcount") ? bson_iter_int32(&it) : -1;
      const bool fail = n == 1 && sent[1] == 0;
      ++sent[n];
      if (n == 1 && !fail) firstStored = true;
      out.push_back({fail ? Outcome::TryAgain : Outcome::Stored, "", ""});
    }
    return out;
  };
  Outbox& box = makeOutbox(int64_t{50} << 20, 4 << 20, send);
  box.startDelivery();
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (box.waiting() > 0 && std::chrono::steady_clock::now() < end) {
    const bool holding = box.holding();
    std::lock_guard<std::mutex> lk(mu);
    if (!firstStored && !holding) heldUntilFirst = false;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(log.waitForLine("Outbox empty: 10 kept records delivered", 10s)) << log.text();
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_TRUE(firstStored);
  EXPECT_TRUE(heldUntilFirst);
  EXPECT_EQ(sent[1], 2);
  for (int n = 2; n <= 10; ++n) EXPECT_EQ(sent[n], 1) << n;
}

// A document whose "_id" says it was made `aheadSeconds` after now, as a
// record stamped before the wall clock was stepped back.
std::vector<uint8_t> docMadeAhead(int32_t n, int64_t aheadSeconds) {
  std::vector<uint8_t> doc = keptDoc(n);
  bson_t b;
  bson_init_static(&b, doc.data(), doc.size());
  bson_iter_t it;
  if (bson_iter_init_find(&it, &b, "_id")) {
    const uint32_t secs = static_cast<uint32_t>(std::time(nullptr) + aheadSeconds);
    uint8_t* oid = doc.data() + (bson_iter_value(&it)->value.v_oid.bytes - doc.data());
    for (int k = 0; k < 4; ++k) oid[k] = static_cast<uint8_t>(secs >> (8 * (3 - k)));
  }
  return doc;
}

// How long the oldest record has waited is counted by the monotonic clock
// from when it was kept, on flash and in memory alike: a record stamped
// before a step of the wall clock does not read 0 s, and records waiting in
// memory because the file cannot take them have an age, and are counted as
// such, with the file's trouble.
TEST_F(OutboxFaults, TheOldestRecordsWaitIsCountedByTheMonotonicClockOnFlashAndInMemory) {
  ScratchMount flash(root_.resolve("/media/data"), "4m");
  ASSERT_TRUE(flash.ok());
  setAddress("mongodb://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/");
  {
    Outbox& box = makeOutbox();
    box.keep(docMadeAhead(1, 3600), "ObjectID(\"1\")");
    std::this_thread::sleep_for(400ms);
    const auto age = box.oldestWaitingSeconds();
    ASSERT_TRUE(age);
    EXPECT_GE(*age, 0.35);
    EXPECT_LT(*age, 60.0);
    EXPECT_EQ(box.waitingInMemory(), 0);
    EXPECT_EQ(box.fileProblem(), "");
    installOutbox(nullptr);
    box_.reset();
  }
  // The file goes read-only, emptied meanwhile: new records wait in memory.
  {
    MaybeError err;
    auto store = OutboxStore::open(path_, int64_t{50} << 20, &err);
    ASSERT_TRUE(store) << err->message;
    ASSERT_FALSE(store->remove(store->peek(&err)->seq));
    store->compact();
  }
  ASSERT_TRUE(flash.readOnly());
  Outbox& box = makeOutbox();
  for (int n = 2; n <= 4; ++n) box.keep(docMadeAhead(n, 3600), "ObjectID(\"" + std::to_string(n) + "\")");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(box.waiting(), 3);
  EXPECT_EQ(box.waitingInMemory(), 3);
  EXPECT_NE(box.fileProblem().find("readonly"), std::string::npos) << box.fileProblem();
  const auto age = box.oldestWaitingSeconds();
  ASSERT_TRUE(age);
  EXPECT_GE(*age, 0.35);
  EXPECT_LT(*age, 60.0);
}

// A record the server keeps failing for a reason that is not a refusal (it
// is away, out of disk, ...) is tried again and again, but not for ever:
// once it has waited the give-up time it is set aside with its last error,
// where qxgate-outbox can release it.
TEST_F(OutboxFaults, ARecordFailedForTheGiveUpTimeIsSetAsideWithItsLastError) {
  std::atomic<int> tries{0};
  auto send = [&](const std::vector<std::vector<uint8_t>>& docs) {
    ++tries;
    std::vector<RecordOutcome> out;
    for (size_t i = 0; i < docs.size(); ++i) {
      out.push_back({Outcome::TryAgain, "ObjectID(\"" + std::to_string(i) + "\")",
                     "No suitable servers found: connection refused"});
    }
    return out;
  };
  OutboxOptions o{path_, int64_t{50} << 20, 100ms};
  o.giveUpAfter = 3s;
  o.rescanInterval = 200ms;
  o.nowSeconds = [] { return int64_t{1767225600}; };
  box_ = std::make_unique<Outbox>(std::move(o), send);
  installOutbox(box_.get());
  Outbox& box = *box_;
  std::string id;
  box.keep(keptDoc(1, 300, &id), id);
  box.startDelivery();
  EXPECT_EQ(box.setAside(), 0);
  ASSERT_TRUE(log.waitForLine("Record ObjectID(\"0\") set aside in outbox (1 set aside): not stored after "
                              "3.0 s of tries, the last: No suitable servers found: connection refused",
                              20s))
      << log.text();
  EXPECT_GT(tries.load(), 1);
  EXPECT_EQ(box.waiting(), 0);
  EXPECT_EQ(box.setAside(), 1);
}

// The "jointcount" of a kept document.
int32_t jointcountOf(const std::vector<uint8_t>& doc) {
  bson_t b;
  bson_init_static(&b, doc.data(), doc.size());
  bson_iter_t it;
  return bson_iter_init_find(&it, &b, "jointcount") ? bson_iter_int32(&it) : -1;
}

class OutboxInMemory : public OutboxFaults {
 protected:
  // An outbox whose file cannot be opened yet (its folder is missing),
  // holding records 1 to `count` in memory; those in `unsetClock` stamped
  // while the clock was unset.
  Outbox& keptInMemory(int32_t count, std::set<int32_t> unsetClock, Millis giveUpAfter, SendKept send) {
    path_ = root_.resolve("/media/none/outbox.db");
    OutboxOptions o{path_, int64_t{50} << 20, 100ms};
    o.giveUpAfter = giveUpAfter;
    o.rescanInterval = 200ms;
    o.nowSeconds = [] { return int64_t{1767225600}; };
    box_ = std::make_unique<Outbox>(std::move(o), std::move(send));
    installOutbox(box_.get());
    std::vector<KeepDoc> docs;
    for (int32_t n = 1; n <= count; ++n) {
      std::string id;
      std::vector<uint8_t> doc = keptDoc(n, 300, &id);
      docs.push_back({std::move(doc), id, std::chrono::steady_clock::now(), unsetClock.count(n) > 0});
    }
    box_->keepMany(std::move(docs), true);
    return *box_;
  }
};

// Records waiting in memory (the file cannot be opened) are settled as the
// file's are, one at a time in their order: a stored one leaves (counted
// when it was stamped with the clock unset, not when it was stored before),
// a refused one and one failed for the give-up time are set aside (in
// memory, and in the file once it opens), an unreadable one is dropped, and
// one not tried is tried again.
TEST_F(OutboxInMemory, RecordsInMemoryAreSettledAsTheFilesAre) {
  std::mutex mu;
  std::map<int32_t, int> sent;
  auto send = [&](const std::vector<std::vector<uint8_t>>& docs) {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<RecordOutcome> out;
    for (const auto& d : docs) {
      const int32_t n = jointcountOf(d);
      const int tries = ++sent[n];
      const std::string id = "ObjectID(\"" + std::to_string(n) + "\")";
      switch (n) {
        case 2: out.push_back({Outcome::Refused, id, "Document failed validation"}); break;
        case 3: out.push_back({Outcome::Unreadable, "", ""}); break;
        case 4: out.push_back(tries == 1 ? RecordOutcome{} : RecordOutcome{Outcome::StoredBefore, id, ""}); break;
        case 5: out.push_back({Outcome::TryAgain, id, "connection refused"}); break;
        default: out.push_back({Outcome::Stored, id, ""}); break;
      }
    }
    return out;
  };
  Outbox& box = keptInMemory(6, {1, 4}, 1ms, send);
  ASSERT_EQ(box.waitingInMemory(), 6) << log.text();
  box.startDelivery();
  ASSERT_TRUE(log.waitForLine("Outbox empty: 3 kept records delivered, 2 set aside", 20s)) << log.text();
  const Lines want{
      "Record ObjectID(\"2\") set aside in outbox (1 set aside): Document failed validation",
      "Outbox dropped an unreadable kept record",
      "Record ObjectID(\"5\") set aside in outbox (2 set aside): not stored after 0.0 s of tries, "
      "the last: connection refused",
      "Outbox empty: 3 kept records delivered, 2 set aside"};
  Lines seen;
  for (const auto& l : log.lines()) {
    if (std::find(want.begin(), want.end(), l) != want.end()) seen.push_back(l);
  }
  EXPECT_EQ(seen, want) << log.text();
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(sent, (std::map<int32_t, int>{{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 1}, {6, 1}}));
  }
  EXPECT_EQ(box.waiting(), 0);
  EXPECT_EQ(box.setAside(), 2);
  EXPECT_EQ(box.storedWithUnsetClock(), 1);

  // The file opens: the set-aside records go into it.
  root_.makeDir("/media/none");
  ASSERT_TRUE(log.waitForLine("Outbox file takes records again: 2 moved from memory", 10s)) << log.text();
  EXPECT_EQ(box.setAside(), 2);
  MaybeError err;
  auto store = OutboxStore::open(path_, int64_t{50} << 20, &err);
  ASSERT_TRUE(store) << err->message;
  std::vector<std::string> reasons;
  for (const SetAsideRecord& r : store->setAsideRecords(&err)) reasons.push_back(r.reason);
  EXPECT_EQ(reasons, (Lines{"Document failed validation",
                            "not stored after 0.0 s of tries, the last: connection refused"}));
  EXPECT_EQ(store->count(), 0);
}

// Records waiting in memory while the file cannot be opened go into it once
// it opens, in their order, with what the outbox knew of them: one stamped
// with the clock unset is counted once stored from the file.
TEST_F(OutboxInMemory, RecordsInMemoryGoIntoTheFileOnceItOpens) {
  std::mutex mu;
  bool fileThere = false;
  int tries = 0;
  std::vector<int32_t> stored;
  auto send = [&](const std::vector<std::vector<uint8_t>>& docs) {
    std::lock_guard<std::mutex> lk(mu);
    ++tries;
    std::vector<RecordOutcome> out;
    for (const auto& d : docs) {
      const int32_t n = jointcountOf(d);
      if (!fileThere) {
        out.push_back({});  // not tried
        continue;
      }
      stored.push_back(n);
      out.push_back({Outcome::Stored, "ObjectID(\"" + std::to_string(n) + "\")", ""});
    }
    return out;
  };
  Outbox& box = keptInMemory(3, {3}, Millis{86'400'000}, send);
  ASSERT_EQ(box.waitingInMemory(), 3) << log.text();
  box.startDelivery();
  for (auto end = std::chrono::steady_clock::now() + 10s;; std::this_thread::sleep_for(10ms)) {
    std::lock_guard<std::mutex> lk(mu);
    if (tries > 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), end) << log.text();
  }
  root_.makeDir("/media/none");
  {
    std::lock_guard<std::mutex> lk(mu);
    fileThere = true;
  }
  ASSERT_TRUE(log.waitForLine("Outbox empty: 3 kept records delivered", 20s)) << log.text();
  EXPECT_EQ(countLines("Outbox file takes records again: "), 1) << log.text();
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(stored, (std::vector<int32_t>{1, 2, 3}));
  }
  EXPECT_EQ(box.waitingInMemory(), 0);
  EXPECT_EQ(box.fileProblem(), "");
  EXPECT_EQ(box.storedWithUnsetClock(), 1);
}

// Fault 5: the limit holds for the files on flash, the reserve with them,
// and an emptied outbox shrinks back to its reserve.
TEST_F(OutboxFaults, TheFilesOnFlashStayWithinTheLimitAndTheLogIsCutWhenEmpty) {
  constexpr int64_t kLimit = 256 * 1024;
  setAddress("mongodb://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/");
  Outbox& box = makeOutbox(kLimit);
  auto footprint = [&] {
    int64_t total = 0;
    for (const char* s : {"", "-wal", "-shm"}) {
      std::error_code ec;
      auto n = std::filesystem::file_size(path_ + s, ec);
      if (!ec) total += static_cast<int64_t>(n);
    }
    return total;
  };
  std::string id;
  for (int n = 1; n <= 400; ++n) {
    box.keep(keptDoc(n, 1000, &id), id);
    ASSERT_LE(footprint(), kLimit) << "after record " << n;
  }
  EXPECT_GT(countLines("Outbox full: dropped "), 0);
  const int64_t kept = box.waiting();
  setAddress(uri());
  box.startDelivery();
  ASSERT_TRUE(waitUntilEmpty(60s)) << log.text();
  ASSERT_TRUE(log.waitForLine("Outbox empty: " + std::to_string(kept) + " kept records delivered", 5s));
  // The emptied outbox keeps its reserve and no more: the log is cut back to
  // its part of it, and the main file's free pages beyond the records' part
  // go back to the file system.
  EXPECT_LE(std::filesystem::file_size(path_ + "-wal"), kLimit / 4);
  EXPECT_LE(std::filesystem::file_size(path_), kLimit / 4);
}

}  // namespace
}  // namespace qx::test
