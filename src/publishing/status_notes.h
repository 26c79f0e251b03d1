// What the status board learns from the connection cycles: whether the server
// answered, which records it stored, and the masked error text of a failure.
#pragma once

#include <bson/bson.h>

#include "publishing/cycle.h"

namespace qx {

// After an insert into "logdata".`collection` with the driver's error `err`
// (unused when it succeeded). The server answered when it stored the
// document, reported it stored before, or refused it with an error of its
// own; a connection, selection or deadline failure is no answer.
void noteInsertOutcome(const char* collection, const InsertOutcome& out, const bson_error_t& err);

// A client that could not be made (a malformed connection string).
void noteClientFailure(const Error& error);

// After the system-record count: answered when a client counted without error.
void noteCountOutcome(const ClientOrError& c, const MaybeError& error);

}  // namespace qx
