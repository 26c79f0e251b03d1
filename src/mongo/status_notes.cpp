#include "mongo/status_notes.h"

#include "status/status_board.h"

namespace qx {

void noteInsertOutcome(const char* collection, const InsertOutcome& out, const bson_error_t& err) {
  const bool stored = out.inserted || out.duplicateKey;
  const bool answered = stored || (out.error && serverAnswered(err));
  std::optional<std::string> text;
  if (out.error) text = out.error->message;
  statusBoard().noteDatabaseCycle(collection, answered, stored, text);
}

bool serverAnswered(const bson_error_t& err) {
  return err.domain == MONGOC_ERROR_SERVER || err.domain == MONGOC_ERROR_WRITE_CONCERN;
}

void noteBatchOutcome(const char* collection, bool answered, int64_t stored,
                      const std::optional<std::string>& error) {
  statusBoard().noteDatabaseCycle(collection, answered, stored, error);
}

void noteClientFailure(const Error& error) {
  statusBoard().noteDatabaseCycle("", false, false, error.message);
}

void noteCountOutcome(const ClientOrError& c, const MaybeError& error) {
  std::optional<std::string> text;
  if (error) text = error->message;
  statusBoard().noteDatabaseCycle("", c.client != nullptr && !error, false, text);
}

}  // namespace qx
