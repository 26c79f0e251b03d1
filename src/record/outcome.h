// What became of a record sent to the server: the one answer the live path
// and the outbox's delivery both act on.
#pragma once

#include <string>

namespace qx {

enum class Outcome {
  Stored,        // the server took it now
  StoredBefore,  // a duplicate key on "_id": an earlier attempt stored this very document
  TryAgain,      // not stored (network, time-out, any error not about the document): after the retry pause
  Refused,       // the server refuses this document as it is: another try gives the same
  Unreadable,    // kept bytes that are not a document: it can never be sent
};

struct RecordOutcome {
  Outcome result = Outcome::TryAgain;
  std::string idText;  // the record's printed id ("" for one not tried)
  // The error text the cycle prints for it, secrets masked: the server's
  // reason (Refused), the error (TryAgain; "" when nothing answered), or the
  // duplicate-key text (StoredBefore; "" when a look-up found it stored).
  std::string reason;
};

}  // namespace qx
