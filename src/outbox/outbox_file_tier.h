// The outbox's file tier: the SQLite file (OutboxStore) as the outbox uses
// it. It opens the file, salvaging a damaged one, and opens it again now and
// then while it stays closed; it knows when each of its waiting records was
// made and which were stamped while the clock was unset; and it holds the
// file work still to do: records handled in this run that the file could not
// yet update (delivered ones to remove, refused ones to set aside). Those
// are not sent again (each counts once, as delivered or set aside) and the
// change is tried again with the next file work. It also says why the file
// cannot take records, while it cannot.
//
// Not locked: every call REQUIRES the outbox's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock_step.h"
#include "outbox/outbox_options.h"
#include "outbox/outbox_store.h"

namespace qx {

class FileTier {
 public:
  // A record of this run in the file stamped while the clock was unset.
  struct UnsetStamp {
    std::chrono::steady_clock::time_point madeAt{};
    int32_t zoneOffset = 0;
    bool rewritten = false;  // the file holds it with its true time
  };

  explicit FileTier(const OutboxOptions& options) : options_(options) {}

  // Opens the file (closing it first when open), salvaging a damaged one;
  // when it stays closed the last line is "Outbox unavailable: <error>".
  void open(std::vector<std::string>* lines);
  // While the file is closed, opens it again once the retry pause has passed
  // since the last attempt (a failure is not printed again).
  void reopenIfDue(std::vector<std::string>* lines);
  bool isOpen() const { return store_.has_value(); }

  // Whether another program (qxgate-outbox release) changed the file since
  // the last look: one small read; the counts are read again when it did.
  bool lookForChanges();

  int64_t waiting() const;   // records waiting, less those handled
  int64_t setAside() const;  // records set aside, those still to set aside too

  // Keeps `docs` in one transaction (the first one's id names a failure;
  // `corrected`: which carry their true time already); false when the file
  // cannot take them: "Outbox cannot keep <id>: <error>" is printed once
  // until the file takes records again.
  bool keep(const std::vector<KeepDoc>& docs, const std::vector<bool>& corrected,
            std::vector<std::string>* lines);
  // One record from memory, waiting (`unset`: stamped with the clock unset)
  // or set aside (no line).
  AppendResult keepOne(const std::vector<uint8_t>& doc, std::chrono::steady_clock::time_point madeAt,
                       std::optional<UnsetStamp> unset);
  AppendResult keepSetAside(const std::vector<uint8_t>& doc, const std::string& reason,
                            int64_t atSeconds);
  // The file took what memory held: the next failure is printed again.
  void noteTakesRecords() { cannotKeep_ = false; }
  // Why the file cannot take records: why it did not open, or why it
  // refused the last record.
  std::string problem() const { return store_ ? refusal_ : openError_; }

  // Tries again the removals and settings aside the file could not do.
  void retryPendingWork();

  // The next batch: the oldest records not handled, within the batch's
  // bounds. An error sets `error`; a damaged page sets `damaged` too.
  std::vector<KeptRecord> nextBatch(MaybeError* error, bool* damaged);

  // When the waiting record `seq` (document `doc`) was made: kept for this
  // run's records, else from its "_id" time, noted now.
  std::chrono::steady_clock::time_point madeAt(int64_t seq, const std::vector<uint8_t>& doc);
  // When the oldest waiting record not handled was made; nullopt when none
  // waits. Steps over the handled ones, page by page.
  std::optional<std::chrono::steady_clock::time_point> oldestMadeAt();

  // Gives the records of this run stamped while the clock was unset their
  // true time in the file (one transaction). A file that cannot be rewritten
  // is left as it is (its error printed) until it is opened again.
  void correctStamps(const ClockStep& step, std::vector<std::string>* lines);
  // How the record `seq` was stamped, when with the clock unset in this run.
  std::optional<UnsetStamp> unsetStamp(int64_t seq) const;

  // Forgets what it knew of the record `seq`, settled now; how it was
  // stamped, when with the clock unset in this run.
  std::optional<UnsetStamp> forget(int64_t seq);
  // Moves `seq` to the set-aside records; what the file cannot do yet is
  // printed and remembered.
  void setAside(int64_t seq, const std::string& reason, int64_t atSeconds,
                std::vector<std::string>* lines);
  // Removes `seqs` in one transaction; what the file cannot do yet is
  // printed and remembered.
  void remove(const std::vector<int64_t>& seqs, std::vector<std::string>* lines);
  // With nothing waiting: the log goes back into the main file, and the
  // free pages beyond the reserve go back to the flash.
  void compactIfEmpty();

 private:
  // Leaves the open error as the last line when the file stays closed.
  void tryOpen(std::vector<std::string>* lines);
  bool handled(int64_t seq) const;

  OutboxOptions options_;
  std::optional<OutboxStore> store_;
  std::chrono::steady_clock::time_point lastOpenAttempt_{};
  std::string openError_;  // why the file did not open, when it did not
  std::string refusal_;    // why the file refused the last record
  bool cannotKeep_ = false;  // the file refused a record, not yet taken again
  // When each waiting record of the file kept by this run (or first seen)
  // was made, by its number.
  std::map<int64_t, std::chrono::steady_clock::time_point> madeAt_;
  std::map<int64_t, UnsetStamp> unsetClock_;  // by number
  bool rewriteFailed_ = false;  // the file refused the rewrite: records get their time as sent
  // Records handled in this run that the file could not yet update. Every
  // record of the file up to scanFrom_ is handled: a batch is looked for
  // after it.
  std::set<int64_t> toRemove_;
  struct PendingAside {
    int64_t seq;
    std::string reason;
    int64_t atSeconds;
  };
  std::vector<PendingAside> toSetAside_;
  int64_t scanFrom_ = 0;
};

}  // namespace qx
