// The one road of every record.
//
// The record writers (writeDB, writeDualPacket, writeP29, writeSystemOnMsg,
// writeSystemOffMsg) build and stamp their records on the thread that calls
// them and hand them here. One writer thread then runs each record's
// connection cycle, with every line the cycle prints, one record after
// another in the order they were handed over; an event record the server
// does not take goes to the outbox from there. So the acquisition loop never
// waits on the network or the clock set-up, and writes nothing to flash,
// whatever the database does (past the bound below aside).
//
// What waits for the writer is bounded in memory (settings().writerQueueRecords
// records and settings().writerQueueBytes bytes). A record handed over past
// the bound is not queued: its own overflow() runs on the caller's thread
// (an event record goes straight to the outbox; a system record is dropped
// with a line saying so).
#pragma once

#include <cstddef>
#include <memory>

namespace qx {

class PendingRecord {
 public:
  virtual ~PendingRecord() = default;
  // The record's connection cycle, and what follows from its outcome. Runs
  // on the writer thread. REQUIRES: the state lock is not held.
  virtual void store() = 0;
  // The queue is at its bound: runs on the handing thread instead of store(),
  // and prints what became of the record.
  virtual void overflow() = 0;
  // Memory the record holds while it waits, roughly.
  virtual size_t bytes() const = 0;
};

// Hands `record` to the writer thread; never waits for the network, the
// clock or the flash (only overflow() may write to flash). Without a
// running writer thread (a writer's own unit tests) the record is stored on
// the caller's thread before this returns.
void handToWriter(std::unique_ptr<PendingRecord> record);

// Starts the writer thread. REQUIRES: called once, before anything hands a
// record over from another thread.
void startWriterThread();

// Waits until every record handed over before the call has been stored.
void waitForWriterIdle();

// Ends the writer thread after it has stored what waits (tests only).
void stopWriterThreadForTest();

}  // namespace qx
