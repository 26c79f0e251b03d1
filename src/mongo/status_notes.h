// What the status board learns from the connection cycles: whether the server
// answered, which records it stored, and the masked error text of a failure.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "record/outcome.h"

namespace qx {

// After an insert of one document into "logdata".`collection` with the
// driver's error `err` (unused when it was stored). The server answered when
// it stored the document, reported it stored before, or refused it with an
// error of its own; a connection, selection or deadline failure is no answer.
void noteInsertOutcome(const char* collection, const RecordOutcome& out, const bson_error_t& err);

// After an insert of several documents into "logdata".`collection`: `stored`
// of them are on the server (stored now or before); `error` is the masked
// text when the command failed; `answered` whether the server judged them.
void noteBatchOutcome(const char* collection, bool answered, int64_t stored,
                      const std::optional<std::string>& error);

// Whether a failed command's error `err` came from the server (it answered)
// rather than from the network, a time-out or the driver.
bool serverAnswered(const bson_error_t& err);

// A client that could not be made (a malformed connection string).
void noteClientFailure(const Error& error);

// After a "ping" that looked whether the server answers: a failure is noted
// as a cycle the server did not answer.
void noteProbeOutcome(bool answered, const MaybeError& error);

// After the system-record count: answered when a client (`hadClient`)
// counted without error.
void noteCountOutcome(bool hadClient, const MaybeError& error);

}  // namespace qx
