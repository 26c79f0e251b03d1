#include "writer/outbox_send.h"

#include <bson/bson.h>

#include <mutex>
#include <optional>
#include <string>

#include "common/log.h"
#include "mongo/cycle.h"
#include "mongo/heartbeat_restart.h"
#include "mongo/status_notes.h"
#include "state/station_state.h"

namespace qx {

bool outboxHolding() {
  Outbox* box = outbox();
  return box != nullptr && box->holding();
}

bool databaseAnswers() {
  std::string addr;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    addr = state().mongoServerAddr;
  }
  ClientOrError c = createClient(addr, eventCycleDeadlines());
  if (!c.client) {
    noteProbeOutcome(false, c.error);
    return false;
  }
  BsonPtr command;
  BSON_APPEND_INT32(command.get(), "ping", 1);
  bson_t reply;
  bson_error_t err{};
  const bool ok =
      mongoc_client_command_simple(c.client.get(), "admin", command.get(), nullptr, &reply, &err);
  bson_destroy(&reply);
  const bool answered = ok || serverAnswered(err);
  noteProbeOutcome(answered,
                   answered ? MaybeError{} : MaybeError{clientError(c.client.get(), err)});
  return answered;
}

namespace {

// The document of `bytes` and its "_id", or null when the bytes are not a
// document with an ObjectId "_id" (such a record can never be sent).
BsonPtr readKept(const std::vector<uint8_t>& bytes, bson_oid_t* id) {
  BsonPtr doc(bson_new_from_data(bytes.data(), bytes.size()));
  bson_iter_t it;
  size_t badOffset = 0;
  if (!doc || !bson_validate(doc.get(), BSON_VALIDATE_NONE, &badOffset) ||
      !bson_iter_init_find(&it, doc.get(), "_id") || !BSON_ITER_HOLDS_OID(&it)) {
    return BsonPtr(nullptr);
  }
  bson_oid_copy(bson_iter_oid(&it), id);
  return doc;
}

// Prints what became of one document and says so as a report: the lines of
// a single record's cycle after its insert (the error text, then "was stored
// before", or the id and "Writing into collection").
RecordOutcome reportKept(const InsertOutcome& out, const bson_oid_t& id, bool restartTimers) {
  const std::string idText = objectIdText(id);
  if (out.duplicateKey) {
    logLine(out.error->message);
    if (restartTimers) restartHeartbeatTimers();
    logLine(idText, "was stored before");
    return {Outcome::StoredBefore, idText, ""};
  }
  if (restartTimers) {
    reportInsert(out, id);
  } else if (out.error) {
    logLine(out.error->message);
  } else if (out.inserted) {
    logLine(idText);
    logLine("Writing into collection");
  }
  if (out.inserted) return {Outcome::Stored, idText, ""};
  if (out.refused) return {Outcome::Refused, idText, out.error->message};
  return {Outcome::TryAgain, idText, out.error ? out.error->message : ""};
}

std::vector<RecordOutcome> sendBatch(const std::vector<std::vector<uint8_t>>& batch, bool mayLookUp);

// After a batch refused as a whole for a duplicate key on "_id": asks the
// server, in a cycle of its own, which of them it holds (they were stored
// before), and sends the others again as a batch. Nothing is known when the
// server cannot be asked: every document is then to be tried again.
void sendAfterLookingUp(const std::vector<std::vector<uint8_t>>& batch,
                        const std::vector<bson_oid_t>& ids, const std::vector<size_t>& readable,
                        std::vector<RecordOutcome>* reports) {
  ClientPtr client = openEventCycle();
  std::optional<std::vector<bool>> have = storedAmong(client.get(), kEventCollection, ids);
  client.reset();  // disconnect
  if (!have) return;
  std::vector<std::vector<uint8_t>> rest;
  std::vector<size_t> restAt;
  for (size_t k = 0; k < ids.size(); ++k) {
    if ((*have)[k]) {
      const std::string idText = objectIdText(ids[k]);
      logLine(idText, "was stored before");
      (*reports)[readable[k]] = {Outcome::StoredBefore, idText, ""};
    } else {
      rest.push_back(batch[readable[k]]);
      restAt.push_back(readable[k]);
    }
  }
  if (rest.empty()) return;
  std::vector<RecordOutcome> sent = sendBatch(rest, false);
  for (size_t j = 0; j < restAt.size(); ++j) (*reports)[restAt[j]] = sent[j];
}

std::vector<RecordOutcome> sendBatch(const std::vector<std::vector<uint8_t>>& batch, bool mayLookUp) {
  std::vector<RecordOutcome> reports(batch.size());
  std::vector<BsonPtr> docs;       // the documents to send
  std::vector<bson_oid_t> ids;     // their ids
  std::vector<size_t> readable;    // their places in `batch`
  for (size_t i = 0; i < batch.size(); ++i) {
    bson_oid_t id;
    BsonPtr doc = readKept(batch[i], &id);
    if (!doc) {
      reports[i] = {Outcome::Unreadable, "", ""};
      continue;
    }
    docs.push_back(std::move(doc));
    ids.push_back(id);
    readable.push_back(i);
  }
  if (readable.empty()) return reports;

  ClientPtr client = openEventCycle();
  if (docs.size() == 1) {
    // One record: the very cycle of a single kept record.
    InsertOutcome out = insertInto(client.get(), kEventCollection, docs[0].get());
    logLine("Opened database collection");
    reports[readable[0]] = reportKept(out, ids[0], true);
    return reports;
  }

  BatchOutcome out = insertManyInto(client.get(), kEventCollection, docs);
  logLine("Opened database collection");
  if (out.unattributed) {
    // The server refused something in the batch without saying what. Most
    // often a document is stored already (an earlier attempt whose answer
    // was lost): the server is asked which, and the others go again.
    // Otherwise each document goes again in a cycle of its own, so each gets
    // the answer a single record gets. Always a fresh client: a server that
    // judges a batch as one may not take more commands on the session that
    // failed.
    logLine(out.error->message);
    restartHeartbeatTimers();
    client.reset();  // disconnect
    if (out.storedBeforeAmong && mayLookUp) {
      sendAfterLookingUp(batch, ids, readable, &reports);
      return reports;
    }
    for (size_t k = 0; k < docs.size(); ++k) {
      std::vector<RecordOutcome> one = sendBatch({batch[readable[k]]}, false);
      reports[readable[k]] = one.front();
      if (one.front().result == Outcome::TryAgain) break;  // the rest wait for the next round
    }
    return reports;
  }
  if (out.error) logLine(out.error->message);
  restartHeartbeatTimers();
  for (size_t k = 0; k < docs.size(); ++k) {
    InsertOutcome each = std::move(out.each[k]);
    if (out.error) each.error.reset();  // printed once above
    reports[readable[k]] = reportKept(each, ids[k], false);
    if (out.error && reports[readable[k]].reason.empty()) reports[readable[k]].reason = out.error->message;
  }
  return reports;
}

}  // namespace

std::vector<RecordOutcome> sendKeptRecords(const std::vector<std::vector<uint8_t>>& batch) {
  return sendBatch(batch, true);
}

}  // namespace qx
