// The outbox's delivery thread: it waits for waiting records, takes the next
// batch of the outbox, has the clock set-up run first when the batch holds
// records stamped while the clock was unset that must wait for it, sends the
// batch with the outbox's lock released, settles what the server said of
// each record, and pauses after a failure. It
// prints "Outbox delivering <n> kept records" when a round starts and
// "Outbox empty: <n> kept records delivered[, <m> set aside]" when the
// outbox is empty again.
//
// Its state (the stop flag, whether a record was just kept after a failure,
// the round's counts) is guarded by the outbox's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "outbox/outbox_options.h"
#include "record/outcome.h"

namespace qx {

class Outbox;

// Sends kept documents, oldest first, through one connection cycle (printing
// the cycle's lines) and reports on each, in their order. Runs on the
// delivery thread.
using SendKept =
    std::function<std::vector<RecordOutcome>(const std::vector<std::vector<uint8_t>>& docs)>;

// Where a record of a batch lives: in memory (its serial) or in the file
// (its number).
struct RecordPlace {
  uint64_t serial = 0;  // 0: in the file
  int64_t seq = 0;
};

// Records taken for one send, oldest first: the oldest of the file, else the
// oldest in memory.
struct OutboxBatch {
  std::vector<std::vector<uint8_t>> docs;
  std::vector<RecordPlace> places;
  bool fileFailed = false;  // the file could not be read (its error printed)
  bool stepKnown = false;   // sent once the clock's step was known
};

// What a settle did.
struct SettledBatch {
  int64_t delivered = 0;
  int64_t setAside = 0;
  bool tryAgain = false;  // some record is to be tried again
};

class OutboxDelivery {
 public:
  // `box` is delivered; `mu` is its lock. The thread is not started.
  OutboxDelivery(Outbox& box, std::mutex& mu, SendKept send, const OutboxOptions& options);
  ~OutboxDelivery();  // stops the thread
  OutboxDelivery(const OutboxDelivery&) = delete;
  OutboxDelivery& operator=(const OutboxDelivery&) = delete;

  // Starts the thread (once). REQUIRES: the lock not held.
  void start();
  // Ends the thread (an attempt under way ends first). REQUIRES: the lock
  // not held.
  void stop();
  // Records wait, or the file changed: the thread looks now.
  void wake() { cv_.notify_all(); }
  // The server has just failed the records kept now: a round that starts
  // with them waits the retry pause first. REQUIRES: the lock held.
  void noteKeptAfterFailure() { keptAfterFailure_ = true; }

 private:
  using Lock = std::unique_lock<std::mutex>;

  void run();
  // The steps of one pass, each with the lock held (a step that waits or
  // prints releases it meanwhile).
  // Waits up to the rescan interval for waiting records (or a stop); false
  // when none came.
  bool waitForWork(Lock& lk);
  // With nothing waiting: the file may have been given records by another
  // program, may open again, or may take the records held in memory.
  void lookAround(Lock& lk);
  // The start of a round ("Outbox delivering"); false when the thread is to
  // stop.
  bool beginRound(Lock& lk);
  // The file's pending work, then the oldest records.
  OutboxBatch takeNextBatch(Lock& lk);
  // A batch that must wait for the clock: has the clock set-up run, with
  // the lock released (OutboxOptions::awaitClock), and pauses when the
  // server did not answer or records must still wait; false when the thread
  // is to stop.
  bool awaitClock(Lock& lk);
  // A batch holding a record kept while the writer's own cycle of it runs:
  // waits for that cycle's end (at most the retry pause, then the batch is
  // taken again); false when the thread is to stop.
  bool awaitLiveCycle(Lock& lk, const OutboxBatch& batch);
  // One connection cycle for the batch, with the lock released; the records
  // the writer's own cycle stored are not sent and count as stored before.
  std::vector<RecordOutcome> send(Lock& lk, const OutboxBatch& batch);
  // What became of each record, and the end of the round once nothing waits
  // ("Outbox empty"); true when a record is to be tried again.
  bool settle(const OutboxBatch& batch, std::vector<RecordOutcome> reports);
  // The retry pause; true when the thread is to stop.
  bool pause(Lock& lk);
  // Prints the lines gathered, with the lock released.
  void flush(Lock& lk);

  Outbox& box_;
  std::mutex& mu_;
  SendKept send_;
  Millis retryPause_;
  Millis rescanInterval_;
  std::function<bool()> awaitClock_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool keptAfterFailure_ = false;
  bool inRound_ = false;
  int64_t delivered_ = 0;  // in this round
  int64_t setAside_ = 0;   // in this round
  std::vector<std::string> lines_;  // printed with the lock released
  std::thread thread_;
};

}  // namespace qx
