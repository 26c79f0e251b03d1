// The pieces of the connection cycle that every inserting writer shares.
#pragma once

#include <bson/bson.h>

#include <chrono>

#include "common/error.h"
#include "publishing/mongo_client.h"

namespace qx {

enum class ClientLineOrder {
  ErrorThenNewClient,  // event records: the error text, then "New Client created"
  NewClientThenError,  // system records: "New Client created", then the error text
};

// Cycle steps 2 to 5: prints "MongoAddr" with the masked connection string,
// creates the client (printing "New Client created" and the driver's error
// text in `order`), and prints `connectLine`. The driver connects on the
// first operation, within the connect deadline. Returns null when the client
// could not be created. REQUIRES: the state lock is not held.
ClientPtr openCycle(const CycleDeadlines& deadlines, ClientLineOrder order,
                    const char* connectLine);

struct InsertOutcome {
  bool inserted = false;
  MaybeError error;  // the driver's error text when the insert failed
  bool duplicateKey = false;  // the server already holds a document with this "_id"
  // The server refuses this document for good: trying it again cannot store
  // it until someone changes the database (see insertInto for the rule).
  bool refused = false;
};

// Inserts `doc` into "logdata".`collection`. With no client nothing is tried:
// not inserted and no error (the creation error has been printed already).
// A failed insert is sorted from the server's answer: a duplicate key on
// "_id" only (another unique index is a refusal), a refusal for good, or
// anything else (network, time-out, primary change, shutdown, login, ...),
// which may pass on a later try.
InsertOutcome insertInto(mongoc_client_t* client, const char* collection, const bson_t* doc);

// Cycle steps 9 to 11 after an insert attempt: the error text if it failed,
// the heartbeat restart whatever the outcome, then the inserted id and
// "Writing into collection" if it succeeded. REQUIRES: the state lock is not
// held.
void reportInsert(const InsertOutcome& outcome, const bson_oid_t& id);

// Database and collections of the stored records.
inline constexpr const char* kDatabase = "logdata";
inline constexpr const char* kEventCollection = "qxdata";
inline constexpr const char* kSystemCollection = "sysdata";

}  // namespace qx
