// The writer side of the event writers: the connection cycle of a "qxdata"
// record built and stamped by writeDB or writeDualPacket, and the keeping of
// event records in the outbox (see writer_queue.h for when).
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "record/record_bson.h"
#include "record/records.h"
#include "writer/writer_queue.h"

namespace qx {

// One event record as it waits for the writer: its fields (for the record
// print) and its document with the client-made "_id".
struct BuiltRecord {
  FieldList fields;
  EncodedRecord rec;
  RecordStamp stamp;  // how "timestamp" was stamped (the clock unset, when)
  size_t bytes() const;
};

// A joint of writeDB: one cycle: the clock check, "MongoAddr", "New Client
// created", "Connect to Send Data", the record print, the insert, "Opened
// database collection", the outcome. Returns {&r} when the server did not
// take it (a duplicate key on "_id" means a kept copy of it was stored
// already). REQUIRES: the state lock is not held.
std::vector<const BuiltRecord*> storeEventRecord(const BuiltRecord& r);

// The port-A and port-B documents of writeDualPacket: as above, in one cycle
// whose one operation deadline bounds both inserts; returns those not taken.
std::vector<const BuiltRecord*> storeDualPacket(const BuiltRecord& a, const BuiltRecord& b);

// An event record to keep in the outbox.
struct KeepEntry {
  std::shared_ptr<PendingRecord> owner;  // holds `rec`
  const BuiltRecord* rec = nullptr;
  bool print = false;         // its record print is still to come: it never reached the writer
  bool afterFailure = false;  // the server has just failed it
  bool live = false;          // its own cycle is under way (see liveCycleEnded)
};

// Whether an outbox is installed to keep event records in; without one a
// record the server did not take is lost, silently, as it always was.
bool outboxInstalled();

// The record print of a record kept without a cycle.
void printKeptRecord(const BuiltRecord& r);

// Keeps `entries` in the outbox, in their order, in one transaction when
// the file takes them (else in memory), printing each entry's record print
// when it has one to come, and the outbox's line for each. REQUIRES: the
// state lock is not held (this writes to flash).
void keepBuiltRecords(const std::vector<KeepEntry>& entries);

// The writer's own cycle of `events`, kept while it ran, has ended, and did
// not store `failed`: the outbox sends the kept copies of those only, and
// none of them before this. REQUIRES: the state lock is not held.
void liveCycleEnded(const std::vector<const BuiltRecord*>& events,
                    const std::vector<const BuiltRecord*>& failed);

}  // namespace qx
