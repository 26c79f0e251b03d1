// How a failed insert of one document is to be taken: stored before (a
// duplicate key on "_id"), refused for good, or worth another try.
#pragma once

#include <bson/bson.h>

namespace qx {

enum class InsertFailure {
  Retry,          // network, time-out, primary change, shutdown, login, ...: try again later
  StoredBefore,   // duplicate key on "_id": an earlier attempt stored this very document
  Refused,        // the server refuses this document as it is; another try gives the same
};

// Sorts a failed mongoc_collection_insert_one by its error and reply (the
// reply may be empty). The rule is in insert_refusal.cpp.
InsertFailure classifyInsertFailure(const bson_error_t& error, const bson_t* reply);

}  // namespace qx
