#include "mongo/cycle.h"

#include <mutex>
#include <string>

#include "common/log.h"
#include "mongo/clock_check.h"
#include "mongo/insert_refusal.h"
#include "record/record_bson.h"
#include "mongo/status_notes.h"
#include "mongo/uri_mask.h"
#include "mongo/heartbeat_restart.h"
#include "state/station_state.h"

namespace qx {
ClientPtr openCycle(const CycleDeadlines& deadlines, ClientLineOrder order,
                    const char* connectLine) {
  std::string addr;
  {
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

ClientPtr openEventCycle(const CycleDeadlines& deadlines) {
  clockCheck();
  return openCycle(deadlines, ClientLineOrder::ErrorThenNewClient, "Connect to Send Data");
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
    const InsertFailure kind = classifyInsertFailure(err, &reply);
    out.duplicateKey = kind == InsertFailure::StoredBefore;
    out.refused = kind == InsertFailure::Refused;
  }
  noteInsertOutcome(collection, out, err);
  bson_destroy(&reply);
  return out;
}

BatchOutcome insertManyInto(mongoc_client_t* client, const char* collection,
                            const std::vector<BsonPtr>& docs) {
  BatchOutcome out;
  out.each.resize(docs.size());
  if (client == nullptr || docs.empty()) return out;
  CollectionPtr coll = openCollection(client, kDatabase, collection);
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_BOOL(&opts, "ordered", false);
  bson_error_t err{};
  bson_t reply;
  // The driver takes a C array of document pointers.
  auto** array = static_cast<const bson_t**>(bson_malloc(docs.size() * sizeof(bson_t*)));
  for (size_t i = 0; i < docs.size(); ++i) array[i] = docs[i].get();
  const bool ok = mongoc_collection_insert_many(coll.get(), array, docs.size(), &opts, &reply, &err);
  bson_free(static_cast<void*>(array));
  bson_destroy(&opts);
  int64_t stored = 0;
  bool answered = ok;
  std::optional<std::string> errorText;
  if (ok) {
    for (auto& e : out.each) e.inserted = true;
    stored = static_cast<int64_t>(docs.size());
  } else {
    const Error whole = clientError(client, err);
    errorText = whole.message;
    std::vector<DocumentFailure> named = documentFailures(err, &reply);
    bson_iter_t it;
    // A write-concern error: the documents the server took may not be
    // lasting; they are tried again (and then found stored before).
    const bool concern = bson_iter_init_find(&it, &reply, "writeConcernErrors") &&
                         BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &it) &&
                         bson_iter_next(&it);
    if (!named.empty()) {
      answered = true;
      std::vector<bool> failed(docs.size(), false);
      for (const DocumentFailure& f : named) {
        if (f.index >= docs.size()) continue;
        failed[f.index] = true;
        InsertOutcome& e = out.each[f.index];
        e.error = clientError(client, f.message);
        e.duplicateKey = f.kind == InsertFailure::StoredBefore;
        e.refused = f.kind == InsertFailure::Refused;
        stored += e.duplicateKey;
      }
      for (size_t i = 0; i < docs.size(); ++i) {
        if (failed[i]) continue;
        if (concern) {
          out.each[i].error = whole;
        } else {
          out.each[i].inserted = true;
          ++stored;
        }
      }
    } else {
      const InsertFailure kind = classifyInsertFailure(err, &reply);
      out.error = whole;
      out.unattributed = kind != InsertFailure::Retry;
      out.storedBeforeAmong = kind == InsertFailure::StoredBefore;
      for (auto& e : out.each) e.error = whole;
      answered = serverAnswered(err);
    }
  }
  noteBatchOutcome(collection, answered, stored, errorText);
  bson_destroy(&reply);
  return out;
}

std::optional<std::vector<bool>> storedAmong(mongoc_client_t* client, const char* collection,
                                             const std::vector<bson_oid_t>& ids) {
  if (client == nullptr) return std::nullopt;
  CollectionPtr coll = openCollection(client, kDatabase, collection);
  BsonPtr filter;
  bson_t idDoc, in;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &idDoc);
  BSON_APPEND_ARRAY_BEGIN(&idDoc, "$in", &in);
  for (size_t i = 0; i < ids.size(); ++i) {
    char buf[16];
    const char* key = nullptr;
    bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
    bson_append_oid(&in, key, -1, &ids[i]);
  }
  bson_append_array_end(&idDoc, &in);
  bson_append_document_end(filter.get(), &idDoc);
  BsonPtr opts;
  bson_t projection;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &projection);
  BSON_APPEND_INT32(&projection, "_id", 1);
  bson_append_document_end(opts.get(), &projection);

  std::vector<bool> have(ids.size(), false);
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr);
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "_id") || !BSON_ITER_HOLDS_OID(&it)) continue;
    const bson_oid_t* found = bson_iter_oid(&it);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (bson_oid_equal(found, &ids[i])) have[i] = true;
    }
  }
  bson_error_t err{};
  const bool failed = mongoc_cursor_error(cursor, &err);
  mongoc_cursor_destroy(cursor);
  if (failed) {
    logLine(clientError(client, err).message);
    return std::nullopt;
  }
  return have;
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
