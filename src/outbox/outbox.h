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
// Outbox is one buffer over two tiers, oldest first across both: the file
// (FileTier, outbox_file_tier.h) and, behind it, the records in memory while
// the file cannot take them (MemoryTier, outbox_memory_tier.h). Its delivery
// thread (OutboxDelivery, outbox_delivery.h) takes a batch from the file, or
// else the oldest record in memory, and the outbox settles what the server
// said of each record wherever it lives. One lock guards the tiers and the
// thread's state; it is never held across a send.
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

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "outbox/kept_record_time.h"
#include "outbox/outbox_delivery.h"
#include "outbox/outbox_file_tier.h"
#include "outbox/outbox_memory_tier.h"
#include "outbox/outbox_options.h"
#include "record/outcome.h"

namespace qx {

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
  // The writer's own cycle of records kept while it ran (KeepDoc::live) has
  // ended: `stored` says of each whether it stored it. A kept copy it stored
  // is delivered as stored before, without being sent again; the others go
  // as kept. Never blocks on the network.
  void liveCycleEnded(const std::vector<std::pair<RecordId, bool>>& stored);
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
  // The delivery thread runs the steps below, under mu_.
  friend class OutboxDelivery;

  static void printLines(std::vector<std::string>* lines);

  // All REQUIRE mu_ held; `lines` collects what to print once it is released.
  int64_t waitingLocked() const;
  int64_t setAsideCountLocked() const;
  void lookForChangesLocked();
  // The file work that waits: open the file again when due, its pending
  // removals and settings aside, the records in memory into it.
  void tidyLocked(std::vector<std::string>* lines);
  // Moves what memory holds into the file, set-aside records first, while
  // the file takes them (and no record of memory is under delivery).
  void moveMemoryToFileLocked(std::vector<std::string>* lines);
  // Once the clock has been set: gives the records of this run stamped
  // while it was unset their true time, in memory and in the file.
  void correctStampsLocked(std::vector<std::string>* lines);
  OutboxBatch takeBatchLocked(std::vector<std::string>* lines);
  // False when the batch holds a record of this run stamped while the clock
  // was unset, not yet given its true time, that must wait for the clock
  // (OutboxOptions::awaitClock). Else notes whether the clock's step is
  // known and gives the file's records the file could not rewrite their
  // true time as they go.
  bool readyToSendLocked(OutboxBatch* batch);
  // A batch not sent: memory's record is no longer under delivery.
  void putBackLocked() { memory_.doneSending(); }
  // Applies each report to its record, wherever it lives: removed once
  // delivered or unreadable (the file's removals in one transaction), set
  // aside once refused, left waiting otherwise.
  SettledBatch settleLocked(const OutboxBatch& batch, std::vector<RecordOutcome> reports,
                       std::vector<std::string>* lines);
  // A failed report of a record that has waited giveUpAfter becomes a
  // refusal with the last error.
  void giveUpIfOldLocked(const RecordPlace& at, const std::vector<uint8_t>& doc,
                         std::chrono::steady_clock::time_point now, RecordOutcome* report);
  void setAsideRecordLocked(const RecordPlace& at, const std::vector<uint8_t>& doc,
                            const RecordOutcome& report, std::vector<std::string>* lines);
  void compactIfEmptyLocked() { file_.compactIfEmpty(); }
  // Whether a record of `batch` is still under the writer's own cycle.
  bool awaitsLiveCycleLocked(const OutboxBatch& batch) const;
  // Per record of `batch`: stored by the writer's own cycle, so not to be
  // sent (what is known of each record's own cycle is forgotten here).
  std::vector<bool> takeStoredLiveLocked(const OutboxBatch& batch);

  // What is known of the writer's own cycle of a record kept while it ran.
  enum class LiveCycle { Running, Stored, NotStored };
  struct LiveRecord {
    RecordId id;
    LiveCycle state;
  };
  LiveRecord* findLiveLocked(const RecordId& id);

  OutboxOptions options_;
  std::mutex mu_;  // guards everything below; never held across a send
  FileTier file_;
  MemoryTier memory_;  // newer than every waiting record of the file
  int64_t storedUnsetClock_ = 0;
  int64_t timeCorrected_ = 0;
  // Records kept while their own cycle ran, each until a batch takes it:
  // the writer's one record under way (a dual packet two), and, while their
  // copies wait, those whose cycle has ended; the oldest known go past 64.
  std::vector<LiveRecord> live_;
  OutboxDelivery delivery_;  // last: its thread stops before the rest goes
};

// The process's outbox for the event writers; null (no outbox: a failed
// record is lost) until installed. REQUIRES: installed before, and cleared
// after, the threads that write event records run.
void installOutbox(Outbox* box);
Outbox* outbox();

// The box path of the store.
inline constexpr const char* kOutboxBoxPath = "/media/data/outbox.db";

}  // namespace qx
