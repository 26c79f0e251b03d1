// How event records meet the outbox: keeping a record the server did not
// take, and sending a kept one again on the outbox's delivery thread.
#pragma once

#include <cstdint>
#include <vector>

#include "outbox/outbox.h"
#include "record/record_bson.h"

namespace qx {

// True when an outbox is installed and records wait in it: a new event record
// is then kept rather than tried on the caller's thread.
bool outboxHolding();

// Whether the server answers a "ping" on database "admin" within the event
// cycle's deadlines (an error of the server's own counts as an answer).
// Prints nothing; a server that does not answer is noted as such (the status
// board, and records stamped with the clock unset wait). REQUIRES: the state
// lock is not held.
bool databaseAnswers();

// One connection cycle of the event-record kind for a batch of kept
// documents (oldest first): the clock check, "MongoAddr", "New Client
// created", "Connect to Send Data", then the insert into "qxdata" under the
// 20-s deadline and "Opened database collection", with the heartbeat restart
// of the insert attempt. One document is sent with one insert, exactly as a
// single record's cycle; several with one unordered insert. Then, for each
// document in order: the id and "Writing into collection" when stored; the
// server's text and `ObjectID("<hex>") was stored before` for a duplicate key
// on "_id" (an earlier attempt stored it); the server's text for one it
// refuses for good (the reason of its report) or one to try again. A failure
// of the whole command prints its text once, and every document is to be
// tried again. When the server refuses the batch as a whole for a document
// it does not name: for a duplicate key on "_id" it is asked, in a cycle of
// its own, which of them it holds (each printed `ObjectID("<hex>") was
// stored before`), and the others go again as a batch; for another reason
// each document goes again in a cycle of its own (up to the first that fails
// to reach the server).
// Returns one report per document of `batch`, in its order. REQUIRES: the
// state lock is not held.
std::vector<RecordOutcome> sendKeptRecords(const std::vector<std::vector<uint8_t>>& batch);

}  // namespace qx
