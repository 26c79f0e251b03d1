/*
 * Links the event writers to the outbox in both directions: records the server did not take are
 * handed over as raw BSON, and sendKeptRecord later puts such bytes through a full connection
 * cycle. Its result tells the caller what became of the record.
 */
#include "publishing/outbox_send.h"

#include <bson/bson.h>

#include "common/log.h"
#include "publishing/clock_check.h"
#include "publishing/cycle.h"
#include "publishing/writers.h"

namespace qx {

bool outboxHolding() {
  Outbox* box = outbox();
  return box != nullptr && box->holding();
}

// Returns false with no outbox as well as when it declines, so callers treat both alike. The bytes
// are copied into a new vector.
bool keepEventRecord(const EncodedRecord& rec) {
  Outbox* box = outbox();
  if (box == nullptr) return false;
  const bson_t* d = rec.doc.get();
  const uint8_t* data = bson_get_data(d);
  return box->keep(std::vector<uint8_t>(data, data + d->len), objectIdText(rec.id));
}

void noteLostRecord(const EncodedRecord& rec) {
  if (outbox() != nullptr) logLine("Record", objectIdText(rec.id), "is lost");
}

SendReport sendKeptRecord(const std::vector<uint8_t>& bytes) {
  bson_t doc;
  bson_iter_t it;
  size_t badOffset = 0;
  // The document is a view into `bytes`, not a copy, so `bytes` must stay unchanged until the
  // insert returns. Damaged data stops here, before any connection is made.
  if (!bson_init_static(&doc, bytes.data(), bytes.size()) ||
      !bson_validate(&doc, BSON_VALIDATE_NONE, &badOffset) ||
      !bson_iter_init_find(&it, &doc, "_id") || !BSON_ITER_HOLDS_OID(&it)) {
    return {SendResult::Unreadable, "", ""};
  }
  bson_oid_t id;
  bson_oid_copy(bson_iter_oid(&it), &id);

  clockCheck();
  ClientPtr client =
      openCycle(eventCycleDeadlines(), ClientLineOrder::ErrorThenNewClient, "Connect to Send Data");
  InsertOutcome out = insertInto(client.get(), kEventCollection, &doc);
  logLine("Opened database collection");
  // An earlier attempt stored this record, so the result is kept apart from a failure.
  if (out.duplicateKey) {
    logLine(out.error->message);
    restartHeartbeatTimers();
    logLine(objectIdText(id), "was stored before");
    return {SendResult::AlreadyStored, objectIdText(id), ""};
  }
  reportInsert(out, id);
  if (out.inserted) return {SendResult::Stored, objectIdText(id), ""};
  if (out.refused) return {SendResult::Refused, objectIdText(id), out.error->message};
  return {SendResult::Failed, objectIdText(id), ""};
}

}  // namespace qx
