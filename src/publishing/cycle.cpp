/*
 * Carries the steps around one insert: callers open a cycle, try the document with insertInto and
 * pass the outcome to reportInsert. A client that could not be made travels on as null, which
 * insertInto turns into an outcome with neither success nor error.
 */
#include "publishing/cycle.h"

#include <mutex>
#include <string>

#include "common/log.h"
#include "publishing/insert_refusal.h"
#include "publishing/record_bson.h"
#include "publishing/status_notes.h"
#include "publishing/uri_mask.h"
#include "publishing/writers.h"
#include "state/station_state.h"

namespace qx {
ClientPtr openCycle(const CycleDeadlines& deadlines, ClientLineOrder order,
                    const char* connectLine) {
  std::string addr;
  {
    // The address is copied so that the lock is not held while the client is created.
    std::lock_guard<std::mutex> lk(stateLock());
    addr = state().mongoServerAddr;
  }
  logLine("MongoAddr", maskConnectionString(addr));
  ClientOrError c = createClient(addr, deadlines);
  if (c.error) noteClientFailure(*c.error);
  if (order == ClientLineOrder::ErrorThenNewClient) {
    if (c.error) logLine(c.error->message);
    logLine("New Client created");
  } else {
    logLine("New Client created");
    if (c.error) logLine(c.error->message);
  }
  logLine(connectLine);
  return std::move(c.client);
}

InsertOutcome insertInto(mongoc_client_t* client, const char* collection, const bson_t* doc) {
  InsertOutcome out;
  if (client == nullptr) return out;
  CollectionPtr coll = openCollection(client, kDatabase, collection);
  bson_error_t err{};
  bson_t reply;
  if (mongoc_collection_insert_one(coll.get(), doc, nullptr, &reply, &err)) {
    out.inserted = true;
  } else {
    out.error = clientError(client, err);
    // The reply is needed here and so is destroyed only at the end. At most one of the two flags
    // is set; for Retry both stay false.
    const InsertFailure kind = classifyInsertFailure(err, &reply);
    out.duplicateKey = kind == InsertFailure::StoredBefore;
    out.refused = kind == InsertFailure::Refused;
  }
  noteInsertOutcome(collection, out, err);
  // The driver initialises the reply on success and on failure alike, so both paths must release
  // it.
  bson_destroy(&reply);
  return out;
}

void reportInsert(const InsertOutcome& outcome, const bson_oid_t& id) {
  if (outcome.error) logLine(outcome.error->message);
  restartHeartbeatTimers();
  if (outcome.inserted) {
    logLine(objectIdText(id));
    logLine("Writing into collection");
  }
}

}  // namespace qx
