// The pieces of the connection cycle that every inserting writer shares.
#pragma once

#include <bson/bson.h>

#include <chrono>
#include <optional>
#include <vector>

#include "common/error.h"
#include "mongo/mongo_client.h"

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

// Cycle steps 1 to 5 of an event record ("qxdata"), the live one and the
// outbox's alike: the clock check, then openCycle with `deadlines`, the
// error before "New Client created", and "Connect to Send Data".
ClientPtr openEventCycle(const CycleDeadlines& deadlines = eventCycleDeadlines());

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

// What one unordered insert of several documents did with each of them.
struct BatchOutcome {
  // Per document, in the batch's order: inserted, or the server's text for
  // it with the same sorting as insertInto's (duplicate "_id", refused for
  // good, or to be tried again).
  std::vector<InsertOutcome> each;
  // The command's error when it failed as a whole (no document named), as
  // printed: every document is then not inserted and carries it too.
  MaybeError error;
  // The command failed as a whole with a document's code (a duplicate key,
  // a validation failure, ...) without naming the document: the server
  // judged some document of the batch, but which one and what became of the
  // others is unknown (see sendKeptRecords for what the outbox does then).
  bool unattributed = false;
  // That whole refusal is a duplicate key on "_id": some document of the
  // batch is stored already.
  bool storedBeforeAmong = false;
};

// Which of the documents with the "_id"s `ids` "logdata".`collection` holds
// (one query), in the order of `ids`; nullopt when the server could not be
// asked (the error printed). With no client nothing is asked.
std::optional<std::vector<bool>> storedAmong(mongoc_client_t* client, const char* collection,
                                             const std::vector<bson_oid_t>& ids);

// Inserts `docs` into "logdata".`collection` with one unordered insert
// command (the driver splits it only past the server's own limits). With no
// client nothing is tried. The status board learns how many were stored.
BatchOutcome insertManyInto(mongoc_client_t* client, const char* collection,
                            const std::vector<BsonPtr>& docs);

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
