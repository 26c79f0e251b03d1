// How event records meet the outbox: keeping a record the server did not
// take, and sending a kept one again on the outbox's delivery thread.
#pragma once

#include <cstdint>
#include <vector>

#include "outbox/outbox.h"
#include "publishing/record_bson.h"

namespace qx {

// True when an outbox is installed and records wait in it: a new event record
// is then kept rather than tried on the caller's thread.
bool outboxHolding();

// Keeps `rec` in the installed outbox, printing what happened; returns
// whether it was kept. Without an outbox nothing is printed and the record is
// lost, as it always was. REQUIRES: the state lock is not held.
bool keepEventRecord(const EncodedRecord& rec);

// After a failed insert of a record the outbox could not keep: prints
// `Record ObjectID("<hex>") is lost` when an outbox is installed (without one
// the record is lost silently, as it always was).
void noteLostRecord(const EncodedRecord& rec);

// One connection cycle of the event-record kind for a kept document: the
// clock check, "MongoAddr", "New Client created", "Connect to Send Data", the
// insert into "qxdata" under the 20-s deadline, "Opened database collection",
// then the error text or the id and "Writing into collection", with the
// heartbeat restart of every insert attempt. A duplicate key on "_id" means
// an earlier attempt stored it: the error text is followed by
// `ObjectID("<hex>") was stored before`. A refusal for good (see insertInto)
// is reported with the server's text as the reason. REQUIRES: the state lock
// is not held.
SendReport sendKeptRecord(const std::vector<uint8_t>& doc);

}  // namespace qx
