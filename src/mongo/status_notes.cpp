/*
 * Boils the result of each database operation down to whether the server answered, how many
 * documents it holds and an error text, and passes that to the status board. The public functions
 * differ in how they work out these values, and all reach the board through noteCycle.
 */
#include "mongo/status_notes.h"

#include <mongoc/mongoc.h>

#include "common/clock_step.h"
#include "status/status_board.h"

namespace qx {
namespace {

// Every cycle's outcome; one the server did not answer also holds back the
// records stamped with the clock unset again (common/clock_step.h).
void noteCycle(const std::string& collection, bool answered, int64_t stored,
               const std::optional<std::string>& error) {
  if (!answered) noteDatabaseUnreachable();
  statusBoard().noteDatabaseCycle(collection, answered, stored, error);
}

}  // namespace

void noteInsertOutcome(const char* collection, const RecordOutcome& out, const bson_error_t& err) {
  const bool failed = out.result != Outcome::Stored;
  const bool stored = out.result == Outcome::Stored || out.result == Outcome::StoredBefore;
  // A duplicate counts as an answer whatever the error's domain; for other failures the domain
  // decides. A StoredBefore outcome thus gives answered, one stored, and still its error text.
  const bool answered = stored || (failed && serverAnswered(err));
  std::optional<std::string> text;
  if (failed) text = out.reason;
  noteCycle(collection, answered, stored, text);
}

bool serverAnswered(const bson_error_t& err) {
  // An error left zeroed matches neither domain and so counts as no answer.
  return err.domain == MONGOC_ERROR_SERVER || err.domain == MONGOC_ERROR_WRITE_CONCERN;
}

void noteBatchOutcome(const char* collection, bool answered, int64_t stored,
                      const std::optional<std::string>& error) {
  noteCycle(collection, answered, stored, error);
}

void noteClientFailure(const Error& error) {
  noteCycle("", false, false, error.message);
}

void noteProbeOutcome(bool answered, const MaybeError& error) {
  if (answered) return;  // the cycle that follows notes what it does
  noteCycle("", false, 0, error ? std::optional<std::string>(error->message) : std::nullopt);
}

void noteCountOutcome(bool hadClient, const MaybeError& error) {
  std::optional<std::string> text;
  if (error) text = error->message;
  // Without a client there is no error either, so `hadClient` is what keeps that case from passing
  // as answered.
  noteCycle("", hadClient && !error, false, text);
}

}  // namespace qx
