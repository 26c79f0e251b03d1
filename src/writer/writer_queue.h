// The one road of every record.
//
// The record writers (writeDB, writeDualPacket, writeP29, writeSystemOnMsg,
// writeSystemOffMsg) build and stamp their records on the thread that calls
// them and hand them here. One writer thread then runs each record's
// connection cycle, with every line the cycle prints, one record after
// another in the order they were handed over. So the acquisition loop never
// waits on the network, the clock set-up or the flash, whatever the database
// does.
//
// An event record is kept in the outbox about a second after it was handed
// over unless the server has stored it by then: on flash, or in memory while
// the outbox file cannot take records (see outbox.h). A keeper thread does
// every write to the outbox, in the order of the records:
// - a record whose cycle failed, or one that comes while older records wait
//   in the outbox, or one stamped while the box's clock was unset that comes
//   while a time source may still give its true time (common/clock_step.h)
//   (it is printed and kept, with no cycle);
// - once the oldest event record not yet stored nor kept is
//   settings().durableAfter old (the server is slow or silent): that record,
//   even while its cycle runs, and every event record waiting behind it,
//   taken off the queue. A record kept while its cycle runs and then stored
//   is delivered from the outbox later as stored before.
// What the keeper writes at one moment goes in one transaction, so an outage
// costs about one flash sync a second, not one per record.
//
// The queue's bound (settings().writerQueueRecords records and
// settings().writerQueueBytes bytes) holds for system records: one handed
// over past it is dropped with a line (its overflow()). An event record is
// queued past it all the same and the keeper moves the queued event records
// to the outbox at once, in their order, where the outbox's own bounds hold.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace qx {

struct BuiltRecord;

class PendingRecord {
 public:
  virtual ~PendingRecord() = default;
  // The event records it carries, for the outbox; none for a system record,
  // which never goes there.
  virtual std::vector<const BuiltRecord*> events() const { return {}; }
  // The record's connection cycle and what follows from its outcome. Returns
  // the event records the server did not take (the writer has them kept).
  // Runs on the writer thread. REQUIRES: the state lock is not held.
  virtual std::vector<const BuiltRecord*> store() = 0;
  // A system record past the queue's bound: runs on the handing thread
  // instead of store() and prints what became of the record.
  virtual void overflow() {}
  // Memory the record holds while it waits, roughly.
  virtual size_t bytes() const = 0;
};

// Hands `record` to the writer thread; never waits for the network, the
// clock or the flash. Without a running writer thread (a writer's own unit
// tests) the record is stored, and kept when the server does not take it,
// on the caller's thread before this returns.
void handToWriter(std::unique_ptr<PendingRecord> record);

// Starts the writer and keeper threads. REQUIRES: called once, before
// anything hands a record over from another thread.
void startWriterThread();

// Waits until every record handed over before the call has been stored or
// kept.
void waitForWriterIdle();

// Ends the writer and keeper threads after they have stored or kept what
// waits (tests only).
void stopWriterThreadForTest();

}  // namespace qx
