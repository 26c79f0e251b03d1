// The outbox: event documents that the server did not take wait here, on
// flash, and a delivery thread of their own sends them, oldest first, once
// the server answers again: in batches (OutboxOptions::batchRecords and
// batchBytes), one connection cycle each, the delivered ones of a batch
// removed in one transaction, so a backlog costs a cycle and a flash sync
// per batch, not per record.
//
// While any record waits, new event records go straight to the outbox (in
// the order they were built), so a dead server holds the writer thread for
// one deadline, not one per joint, and the server receives the joints in
// their order. A document keeps its client-made "_id" in the outbox; a record
// that the server stored although its answer was lost is reported as a
// duplicate key on "_id" on the next attempt and counts as delivered.
//
// A record the server refuses for good is set aside in the file with the
// server's reason and time (for a person: qxgate-outbox lists, exports and
// releases them), and the records behind it go on.
//
// The outbox survives its own faults. A file that is damaged at start (or
// when delivery finds a damaged page) is salvaged into a fresh one and moved
// aside. On a full flash records go into the file's own reserve, and past
// it the oldest give way to the new one. When the file cannot take records
// at all (read-only, or a full flash without the reserve and nothing left to
// drop) they wait in memory, within a bound, the oldest there giving way,
// and go into the file once it takes them again. A delivered record the file
// cannot remove is remembered and not sent again.
//
// Lines printed (besides the delivery cycle's own):
//   Record ObjectID("<hex>") kept in outbox, <n> waiting
//   Record ObjectID("<hex>") kept in memory, <n> waiting
//   Outbox full: dropped <n> oldest kept records
//   Outbox memory full: dropped <n> oldest kept records
//   Outbox cannot keep ObjectID("<hex>"): <error>
//   Outbox unavailable: <error>
//   Outbox file damaged (<error>): <n> kept and <m> set-aside records saved, the damaged file moved to <path>
//   Outbox file takes records again: <n> moved from memory
//   Outbox delivering <n> kept records
//   Outbox empty: <n> kept records delivered
//   Outbox empty: <n> kept records delivered, <m> set aside
//   Outbox dropped an unreadable kept record
//   Record ObjectID("<hex>") set aside in outbox (<n> set aside): <reason>
//   Outbox holds <n> set-aside records (qxgate-outbox list)
//   <SQLite's error text> (a delivered record that could not be removed, ...)
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "outbox/outbox_store.h"
#include "record/outcome.h"

namespace qx {

// Sends kept documents, oldest first, through one connection cycle (printing
// the cycle's lines) and reports on each, in their order. Runs on the
// delivery thread.
using SendKept =
    std::function<std::vector<RecordOutcome>(const std::vector<std::vector<uint8_t>>& docs)>;

struct OutboxOptions {
  std::string path;       // host path of the SQLite file
  int64_t limitBytes = 0;  // the files on flash, together
  Millis retryPause{};    // after a failed delivery attempt
  // The most records, and bytes of documents, sent in one cycle (at least
  // one record goes, however large).
  size_t batchRecords = 500;
  int64_t batchBytes = 2 << 20;
  int64_t memoryLimitBytes = 4 << 20;  // records waiting in memory while the file cannot take them
  // How often an idle delivery thread looks whether another program
  // (qxgate-outbox release) gave the file records to send (one read of the
  // file's change counter); a writer asking holding() looks too.
  Millis rescanInterval{1'000};
  // A record that has waited this long and fails again is set aside with
  // its last error, so none waits for ever.
  Millis giveUpAfter{86'400'000};
  // The time set-aside records and moved-aside files are stamped with.
  std::function<int64_t()> nowSeconds{};  // unset: the system clock
  // Called on the delivery thread, without the outbox's lock, before a batch
  // holding records of this run stamped while the clock was unset goes to
  // the server while such records must still wait (common/clock_step.h): it
  // looks whether the server answers and, when it does, has the clock set-up
  // run at once and waits for its end. False when the server did not answer:
  // the attempt fails and is tried again after the retry pause. Unset: such
  // records go as they are (corrected once the clock is set).
  std::function<bool()> awaitClock{};
};

// One document to keep: its BSON bytes, its printed id, and when the
// record was made (by the monotonic clock: how long it waits).
struct KeepDoc {
  std::vector<uint8_t> doc;
  std::string idText;
  std::chrono::steady_clock::time_point madeAt{};  // its stamp's monotonic time
  bool clockUnset = false;  // stamped while the box's clock was not yet set
  int32_t zoneOffset = 0;   // the zone offset of its stamp (seconds east of UTC)
};

class Outbox {
 public:
  // Opens the store, salvaging a damaged file; when that fails prints
  // "Outbox unavailable: <error>" and records wait in memory (the file is
  // tried again now and then). The delivery thread is not started.
  Outbox(OutboxOptions options, SendKept send);
  ~Outbox();  // stops the delivery thread (an attempt under way ends first)
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Starts the delivery thread. Records left from an earlier run are tried at
  // once; records kept later are tried after the retry pause (the server just
  // failed them). Idempotent.
  void startDelivery();

  // True while records wait: the caller keeps its new record instead of
  // trying the server. Set-aside records do not count.
  bool holding();

  // Keeps `docs`, in order, after every record kept before them: on flash in
  // one transaction (one sync for them all), or else, when the file cannot
  // take them, in memory; prints a line for each. `afterFailure`: the server
  // has just failed them, so the delivery waits the retry pause before it
  // tries again. Never blocks on the network; REQUIRES: the state lock is
  // not held (this writes to flash).
  void keepMany(std::vector<KeepDoc> docs, bool afterFailure);
  // One document of a failed insert (made now).
  void keep(const std::vector<uint8_t>& doc, const std::string& idText);

  int64_t waiting();    // records waiting for delivery, file and memory
  int64_t setAside();   // records set aside, file and memory
  // Records waiting in memory because the file cannot take them (a restart
  // loses them), and why the file cannot ("" when it can).
  int64_t waitingInMemory();
  std::string fileProblem();
  // How long the oldest waiting record has waited, by the monotonic clock
  // from when it was made (a record kept by an earlier run: from its "_id"
  // time, once, when it is first asked for); nullopt when none waits. A
  // short SQLite read under the outbox's lock (longer while delivered
  // records of a read-only file wait to be removed: it steps over them).
  std::optional<double> oldestWaitingSeconds();
  // Records stamped while the clock was unset that the server took from the
  // outbox as they were: of this run while no time source could give the
  // time, and of an earlier run (whose "_id" time is before 2020: the clock
  // of a box that started without a date), which cannot be corrected.
  int64_t storedWithUnsetClock();
  // Records of this run stamped while the clock was unset that the server
  // took from the outbox with their true time.
  int64_t timeCorrected();

 private:
  struct MemoryRecord {
    uint64_t serial = 0;  // names it while the lock is released for its delivery
    std::vector<uint8_t> doc;
    std::string idText;
    std::string reason;    // set aside: the server's reason
    int64_t atSeconds = 0;  // set aside: when
    std::chrono::steady_clock::time_point madeAt{};
    bool clockUnset = false;
    int32_t zoneOffset = 0;
    bool corrected = false;  // doc carries its true time
  };
  // A record of this run in the file stamped while the clock was unset.
  struct UnsetStamp {
    std::chrono::steady_clock::time_point madeAt{};
    int32_t zoneOffset = 0;
    bool rewritten = false;  // the file holds it with its true time
  };
  void deliveryLoop();
  // Once the clock has been set: gives the records of this run stamped
  // while it was unset their true time, in memory and in the file (one
  // transaction). A file that cannot be rewritten is left as it is; its
  // records are given their time as they are sent.
  void correctStampsLocked(std::vector<std::string>* lines);
  // Whether the batch (file records `recs`, or the memory record `serial`)
  // holds a record of this run stamped while the clock was unset and not yet
  // given its true time.
  bool holdsUnsetStamps(const std::vector<KeptRecord>& recs, uint64_t serial) const;
  int64_t now() const;
  // All REQUIRE mu_ held; `lines` collects what to print once it is released.
  int64_t waitingLocked() const;
  void lookForChangesLocked();
  void openStore(std::vector<std::string>* lines);
  void reopenIfDue(std::vector<std::string>* lines);
  void spillMemory(std::vector<std::string>* lines);
  void retryFileWork(std::vector<std::string>* lines);
  void keepInMemory(MemoryRecord rec, std::vector<std::string>* lines);
  void noteFileFailure(const Error& e, const std::string& idText, std::vector<std::string>* lines);
  // The next batch of the file: its oldest records that are not handled
  // (see toRemove_), within the batch's bounds.
  std::vector<KeptRecord> nextFileBatch(MaybeError* error, bool* damaged);
  bool handled(int64_t seq) const;
  // After a send: what became of the record in memory named `serial`, or of
  // the file records `recs` (true when any of them is to be tried again).
  void settleMemoryRecord(uint64_t serial, const RecordOutcome& report, int64_t* delivered,
                          int64_t* asideInRound, std::vector<std::string>* lines);
  // `stepKnown`: the batch went with the true time of its records stamped
  // while the clock was unset.
  bool settleFileRecords(const std::vector<KeptRecord>& recs,
                         const std::vector<std::vector<uint8_t>>& docs,
                         const std::vector<RecordOutcome>& reports, bool stepKnown,
                         int64_t* delivered, int64_t* asideInRound,
                         std::vector<std::string>* lines);
  int64_t setAsideLocked() const;
  // When the file record `seq` (document `doc`) was made: kept for this
  // run's records, else from its "_id" time, noted now.
  std::chrono::steady_clock::time_point madeAtLocked(int64_t seq, const std::vector<uint8_t>& doc);
  // Failed reports of records that have waited giveUpAfter become refusals
  // with the last error.
  void giveUpOnTheOld(const std::vector<KeptRecord>& recs, const std::vector<std::vector<uint8_t>>& docs,
                      uint64_t serial, std::vector<RecordOutcome>* reports);

  OutboxOptions options_;
  SendKept send_;
  std::mutex mu_;  // guards everything below; never held across a send
  std::condition_variable cv_;
  std::optional<OutboxStore> store_;
  std::chrono::steady_clock::time_point lastOpenAttempt_{};
  std::string openError_;  // why the file did not open, when it did not
  std::string fileError_;  // why the file refused the last record, while memory is in use
  // When each waiting record of the file kept by this run (or first seen)
  // was made, by its number.
  std::map<int64_t, std::chrono::steady_clock::time_point> madeAt_;
  std::map<int64_t, UnsetStamp> unsetClock_;  // by number
  bool rewriteFailed_ = false;  // the file refused the rewrite: records get their time as sent
  int64_t storedUnsetClock_ = 0;
  int64_t timeCorrected_ = 0;
  std::deque<MemoryRecord> memory_;       // waiting, newer than every record in the file
  std::deque<MemoryRecord> memoryAside_;  // refused, the file could not take them
  int64_t memoryBytes_ = 0;
  uint64_t nextSerial_ = 0;
  bool sendingFromMemory_ = false;        // memory stays put (not spilled) meanwhile
  bool fileFailing_ = false;              // the file refused a record; memory in use
  // Records of the file handled in this run that it could not yet update:
  // delivered ones to remove, refused ones to set aside. They are not sent
  // again (each counts once, as delivered or set aside) and the change is
  // tried again with the next file work. Every record of the file up to
  // scanFrom_ is handled: a batch is looked for after it.
  std::set<int64_t> toRemove_;
  struct PendingAside {
    int64_t seq;
    std::string reason;
    int64_t atSeconds;
  };
  std::vector<PendingAside> toSetAside_;
  int64_t scanFrom_ = 0;
  bool stopping_ = false;
  bool keptSinceAttempt_ = false;
  std::thread thread_;

};

// The process's outbox for the event writers; null (no outbox: a failed
// record is lost) until installed. REQUIRES: installed before, and cleared
// after, the threads that write event records run.
void installOutbox(Outbox* box);
Outbox* outbox();

// The box path of the store.
inline constexpr const char* kOutboxBoxPath = "/media/data/outbox.db";

}  // namespace qx
