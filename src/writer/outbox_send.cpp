#include "writer/outbox_send.h"

#include <bson/bson.h>

#include <optional>
#include <string>

#include "common/log.h"
#include "mongo/cycle.h"

namespace qx {

bool outboxHolding() {
  Outbox* box = outbox();
  return box != nullptr && box->holding();
}

bool databaseAnswers() {
  bool answered = false;
  runCycle(kProbeCycle, [&](Cycle& cycle) { answered = cycle.ping(); });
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

std::vector<RecordOutcome> sendBatch(const std::vector<std::vector<uint8_t>>& batch, bool mayLookUp);

// After a batch refused as a whole for a duplicate key on "_id": asks the
// server, in a cycle of its own, which of them it holds (they were stored
// before), and sends the others again as a batch. Nothing is known when the
// server cannot be asked: every document is then to be tried again.
void sendAfterLookingUp(const std::vector<std::vector<uint8_t>>& batch,
                        const std::vector<bson_oid_t>& ids, const std::vector<size_t>& readable,
                        std::vector<RecordOutcome>* reports) {
  std::optional<std::vector<bool>> have;
  runCycle(kLookUpCycle, [&](Cycle& cycle) { have = cycle.storedAmong(ids); });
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

  std::vector<const BsonPtr*> sending;
  for (const BsonPtr& d : docs) sending.push_back(&d);
  InsertResult out;
  runCycle(kEventCycle, [&](Cycle& cycle) {
    // One document goes with a plain insert, the very cycle of a single
    // record; several with one unordered insert.
    out = cycle.insert(sending);
    reportInsert(out, StoredBeforeLine::Printed);
  });
  if (out.batch && out.batch->result != Outcome::TryAgain) {
    // The server refused something in the batch without saying what. Most
    // often a document is stored already (an earlier attempt whose answer
    // was lost): the server is asked which, and the others go again.
    // Otherwise each document goes again in a cycle of its own, so each gets
    // the answer a single record gets. Always a fresh client: a server that
    // judges a batch as one may not take more commands on the session that
    // failed.
    if (out.batch->result == Outcome::StoredBefore && mayLookUp) {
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
  for (size_t k = 0; k < docs.size(); ++k) reports[readable[k]] = std::move(out.records[k]);
  return reports;
}

}  // namespace

std::vector<RecordOutcome> sendKeptRecords(const std::vector<std::vector<uint8_t>>& batch) {
  return sendBatch(batch, true);
}

}  // namespace qx
