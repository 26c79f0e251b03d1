// The writer thread's half of the event writers: the connection cycle of a
// "qxdata" record built and stamped by writeDB or writeDualPacket, and what
// becomes of it when the server does not take it.
#pragma once

#include "publishing/record_bson.h"
#include "publishing/records.h"
#include "publishing/writer_queue.h"

namespace qx {

// One event record as it waits for the writer: its fields (for the record
// print) and its document with the client-made "_id".
struct BuiltRecord {
  FieldList fields;
  EncodedRecord rec;
  size_t bytes() const;
};

// A joint of writeDB. While kept records wait in the outbox it is printed and
// kept after them with no cycle; otherwise one cycle: the clock check,
// "MongoAddr", "New Client created", "Connect to Send Data", the record
// print, the insert, "Opened database collection", the outcome; a failed
// insert keeps it in the outbox (or, with none that can take it, it is lost
// with a line saying so). REQUIRES: the state lock is not held.
void storeEventRecord(const BuiltRecord& r);

// The port-A and port-B documents of writeDualPacket: as above, in one cycle
// whose one operation deadline bounds both inserts.
void storeDualPacket(const BuiltRecord& a, const BuiltRecord& b);

// The writer's queue is full: `r` goes straight to the outbox, after the
// records kept before it, with a line saying so; lost (with a line) when the
// outbox cannot take it.
void keepOverflowingRecord(const BuiltRecord& r);

}  // namespace qx
