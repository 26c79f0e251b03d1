// What a connection cycle does with its client (mongo/cycle.h): the one
// insert, for one document or a batch, the look-up by "_id" and the count.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"
#include "record/bson_ptr.h"
#include "record/outcome.h"

namespace qx {

// What one insert did with its documents.
struct InsertResult {
  // One per document, in order, each with its printed id.
  std::vector<RecordOutcome> records;
  // Several documents only: the command failed as a whole, naming none of
  // them. Its reason is the command's error text, printed once for the
  // batch, and every record is TryAgain with that text. Its result says what
  // the failure tells of the batch: TryAgain (network, time-out, ...), or a
  // refusal of some document the server did not name: StoredBefore for a
  // duplicate key on "_id" (some document of the batch is stored already),
  // Refused for another reason (a validation failure, ...); which document,
  // and what became of the others, is then unknown.
  std::optional<RecordOutcome> batch;
};

// Inserts `docs` (each with an ObjectId "_id") into "logdata".`collection`:
// one document with one plain insert, several with one unordered insert
// (the driver splits it only past the server's own limits). A failure is
// sorted by classifyInsertFailure, and per document for the "writeErrors"
// of a batch; a document a batch's write-concern error leaves unnamed is to
// be tried again. With no client nothing is tried: every record is TryAgain
// with no reason (the creation error has been printed already). The status
// board learns what the server answered and stored.
InsertResult insertDocuments(mongoc_client_t* client, const char* collection,
                             const std::vector<const BsonPtr*>& docs);

// Which of the documents with the "_id"s `ids` "logdata".`collection` holds
// (one query), in the order of `ids`; nullopt when the server could not be
// asked (the error printed). With no client nothing is asked.
std::optional<std::vector<bool>> storedAmong(mongoc_client_t* client, const char* collection,
                                             const std::vector<bson_oid_t>& ids);

// The number of documents of "logdata".`collection` that match `filter`,
// or the error text (masked) when the server could not count them (the
// count is then 0). With no client nothing is counted: 0, no error. The
// status board learns whether the server answered.
struct CountResult {
  int64_t count = 0;
  MaybeError error;
};
CountResult countDocuments(mongoc_client_t* client, const char* collection, const bson_t* filter);

// Whether the server answers a "ping" on database "admin" (an error of the
// server's own counts as an answer); one that does not answer is noted as
// such (the status board, and records stamped with the clock unset wait).
// With no client: false, nothing asked.
bool pingAnswered(mongoc_client_t* client);

// Database and collections of the stored records.
inline constexpr const char* kDatabase = "logdata";
inline constexpr const char* kEventCollection = "qxdata";
inline constexpr const char* kSystemCollection = "sysdata";

}  // namespace qx
