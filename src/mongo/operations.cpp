/*
 * Runs the inserts, the look-up by "_id", the ping and the count on a client the caller owns, and
 * turns the driver's replies into per-document outcomes. insertDocuments starts each record as
 * TryAgain, then hands one document to insertOne or several to insertMany, which upgrade only what
 * the reply proves. Error texts are masked by clientError before they are stored or printed.
 * Inserts, pings and counts also report to the status notes; the look-up only logs its failure.
 */
#include "mongo/operations.h"

#include <string>

#include "common/log.h"
#include "mongo/insert_refusal.h"
#include "mongo/mongo_client.h"
#include "mongo/status_notes.h"
#include "record/record_bson.h"

namespace qx {
namespace {

// The printed id of a document's ObjectId "_id".
std::string idTextOf(const bson_t* doc) {
  // A null document, a missing "_id" or one of another type gives an empty text instead of an
  // error.
  bson_iter_t it;
  if (doc && bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_OID(&it)) {
    return objectIdText(*bson_iter_oid(&it));
  }
  return "";
}

RecordOutcome insertOne(mongoc_client_t* client, const char* collection, const bson_t* doc) {
  RecordOutcome out{Outcome::TryAgain, idTextOf(doc), ""};
  CollectionPtr coll = openCollection(client, kDatabase, collection);
  bson_error_t err{};
  bson_t reply;
  if (mongoc_collection_insert_one(coll.get(), doc, nullptr, &reply, &err)) {
    out.result = Outcome::Stored;
  } else {
    out.reason = clientError(client, err).message;
    // The reply is read here and destroyed only at the end; the driver initialises it on success
    // and on failure, so the one bson_destroy below serves both paths.
    out.result = classifyInsertFailure(err, &reply);
  }
  noteInsertOutcome(collection, out, err);
  bson_destroy(&reply);
  return out;
}

// Expects out->records to hold one TryAgain record per document already, in the order of `docs`;
// branches that leave a result untouched rely on that.
void insertMany(mongoc_client_t* client, const char* collection,
                const std::vector<const BsonPtr*>& docs, InsertResult* out) {
  CollectionPtr coll = openCollection(client, kDatabase, collection);
  bson_t opts = BSON_INITIALIZER;
  // Unordered, so the server goes on after a failed document. That is what lets a document missing
  // from "writeErrors" count as stored below; an ordered insert would stop at the first error and
  // leave the rest untried.
  BSON_APPEND_BOOL(&opts, "ordered", false);
  bson_error_t err{};
  bson_t reply;
  // The driver takes a C array of document pointers.
  auto** array = static_cast<const bson_t**>(bson_malloc(docs.size() * sizeof(bson_t*)));
  for (size_t i = 0; i < docs.size(); ++i) array[i] = docs[i]->get();
  const bool ok = mongoc_collection_insert_many(coll.get(), array, docs.size(), &opts, &reply, &err);
  // Only the pointer array is released; the documents still belong to the caller.
  bson_free(static_cast<void*>(array));
  bson_destroy(&opts);
  std::vector<RecordOutcome>& each = out->records;
  int64_t stored = 0;
  bool answered = ok;
  std::optional<std::string> errorText;
  if (ok) {
    for (RecordOutcome& r : each) r.result = Outcome::Stored;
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
    // Some documents were judged one by one. For three documents with index 1 named as a
    // duplicate, record 1 becomes StoredBefore and `stored` is 1; the loop below then marks 0 and
    // 2 as Stored and `stored` ends at 3. With a write-concern error as well, 0 and 2 stay
    // TryAgain and `stored` stays 1.
    if (!named.empty()) {
      answered = true;
      std::vector<bool> failed(docs.size(), false);
      for (const DocumentFailure& f : named) {
        // The index comes from the server's reply, so it is checked before it is used on the
        // vectors.
        if (f.index >= docs.size()) continue;
        failed[f.index] = true;
        each[f.index].result = f.kind;
        each[f.index].reason = clientError(client, f.message).message;
        // Adds 1 for a duplicate, which is on the server already, and 0 for the other kinds.
        stored += f.kind == Outcome::StoredBefore;
      }
      for (size_t i = 0; i < docs.size(); ++i) {
        if (failed[i]) continue;
        if (concern) {
          // Only the reason is set; the result keeps its initial TryAgain.
          each[i].reason = whole.message;
        } else {
          each[i].result = Outcome::Stored;
          ++stored;
        }
      }
    } else {
      // No document is named, so the verdict goes to the batch while each record stays TryAgain
      // with the same text. `stored` remains 0, and the error's domain decides whether the server
      // answered.
      out->batch = RecordOutcome{classifyInsertFailure(err, &reply), "", whole.message};
      for (RecordOutcome& r : each) r.reason = whole.message;
      answered = serverAnswered(err);
    }
  }
  noteBatchOutcome(collection, answered, stored, errorText);
  bson_destroy(&reply);
}

}  // namespace

InsertResult insertDocuments(mongoc_client_t* client, const char* collection,
                             const std::vector<const BsonPtr*>& docs) {
  InsertResult out;
  out.records.reserve(docs.size());
  for (const BsonPtr* d : docs) out.records.push_back({Outcome::TryAgain, idTextOf(d->get()), ""});
  // The records are filled in before this return, so callers get one per document even when
  // nothing is sent.
  if (client == nullptr || docs.empty()) return out;
  if (docs.size() == 1) {
    out.records.front() = insertOne(client, collection, docs.front()->get());
  } else {
    insertMany(client, collection, docs, &out);
  }
  return out;
}

// Builds {"_id": {"$in": [...]}} and marks the positions of the ids that come back. A nullopt
// means unknown, which callers must keep apart from a vector of false values, meaning not stored.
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
    // BSON arrays are keyed by decimal position: "0", "1", "2". The key may point into `buf` or at
    // a constant of the library, so `key` is used rather than `buf`.
    bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
    bson_append_oid(&in, key, -1, &ids[i]);
  }
  // Inner parts are closed before outer ones; the filter is not a complete document until both
  // ends are written.
  bson_append_array_end(&idDoc, &in);
  bson_append_document_end(filter.get(), &idDoc);
  BsonPtr opts;
  bson_t projection;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &projection);
  // Only "_id" is needed, so the server need not send whole records.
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
    // Results may come in any order, so each is compared with all ids; an id listed twice is
    // marked in both places.
    for (size_t i = 0; i < ids.size(); ++i) {
      if (bson_oid_equal(found, &ids[i])) have[i] = true;
    }
  }
  bson_error_t err{};
  // mongoc_cursor_next returns false at the end and on an error alike, so only this check tells a
  // full result from a broken one. It must come before the cursor is destroyed.
  const bool failed = mongoc_cursor_error(cursor, &err);
  mongoc_cursor_destroy(cursor);
  if (failed) {
    logLine(clientError(client, err).message);
    return std::nullopt;
  }
  return have;
}

bool pingAnswered(mongoc_client_t* client) {
  if (client == nullptr) return false;
  BsonPtr command;
  BSON_APPEND_INT32(command.get(), "ping", 1);
  bson_t reply;
  bson_error_t err{};
  const bool ok = mongoc_client_command_simple(client, "admin", command.get(), nullptr, &reply, &err);
  bson_destroy(&reply);
  // A refusal, such as a missing login, still proves that the server is reachable.
  const bool answered = ok || serverAnswered(err);
  noteProbeOutcome(answered, answered ? MaybeError{} : MaybeError{clientError(client, err)});
  return answered;
}

CountResult countDocuments(mongoc_client_t* client, const char* collection, const bson_t* filter) {
  CountResult out;
  if (client == nullptr) {
    noteCountOutcome(false, out.error);
    return out;
  }
  CollectionPtr coll = openCollection(client, kDatabase, collection);
  bson_error_t err{};
  const int64_t n =
      mongoc_collection_count_documents(coll.get(), filter, nullptr, nullptr, nullptr, &err);
  // The driver reports failure as -1; 0 is a valid count.
  if (n < 0) {
    out.error = clientError(client, err);
  } else {
    out.count = n;
  }
  noteCountOutcome(true, out.error);
  return out;
}

}  // namespace qx
