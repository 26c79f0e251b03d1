// How a failed insert is to be taken: stored before (a duplicate key on
// "_id"), refused for good, or worth another try.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <string>
#include <vector>

#include "record/outcome.h"

namespace qx {

// Sorts a failed mongoc_collection_insert_one by its error and reply (the
// reply may be empty): Outcome::StoredBefore, Refused or TryAgain (network,
// time-out, primary change, shutdown, login, ...). The rule is in
// insert_refusal.cpp.
Outcome classifyInsertFailure(const bson_error_t& error, const bson_t* reply);

// One document of a failed insert of several that the server wrote an error
// about: its place in the batch, how it is to be taken (the same rule), and
// the server's text.
struct DocumentFailure {
  size_t index = 0;
  Outcome kind = Outcome::TryAgain;
  std::string message;
};

// The documents a failed mongoc_collection_insert_many names in its reply's
// "writeErrors", in the reply's order. Empty when it names none: the command
// failed as a whole (network, time-out, a server that judged the batch as
// one), and classifyInsertFailure tells how.
std::vector<DocumentFailure> documentFailures(const bson_error_t& error, const bson_t* reply);

}  // namespace qx
