/*
 * Puts records into the SQLite store, hands them out in batches and carries the outcome of each
 * back to the file, keeping in memory what the file could not take. Records get their number from
 * the store when kept, and the making times and unset-clock stamps are held in maps under that
 * number. When a removal or setting aside fails, its number goes into a pending list, which the
 * counts and the batch search respect until a retry succeeds. Opening the file again empties those
 * lists and starts the search from the beginning.
 */
#include "outbox/outbox_file_tier.h"

#include <algorithm>
#include <utility>

#include "outbox/kept_record_time.h"
#include "outbox/stamp_patch.h"

namespace qx {

// Only a file reported as damaged is salvaged and then opened a second time; any other failure
// leaves it alone. The attempt's time is noted first, so that failed attempts count for the retry
// pause too.
void FileTier::tryOpen(std::vector<std::string>* lines) {
  lastOpenAttempt_ = std::chrono::steady_clock::now();
  MaybeError err;
  OpenFailure kind = OpenFailure::None;
  store_ = OutboxStore::open(options_.path, options_.limitBytes, &err, &kind, true);
  if (!store_ && kind == OpenFailure::Damaged) {
    MaybeError salvageError;
    auto saved = OutboxStore::salvage(options_.path, outboxNow(options_), &salvageError);
    if (saved) {
      lines->push_back("Outbox file damaged (" + err->message + "): " + std::to_string(saved->kept) +
                       " kept and " + std::to_string(saved->setAside) +
                       " set-aside records saved, the damaged file moved to " + saved->movedTo);
      store_ = OutboxStore::open(options_.path, options_.limitBytes, &err, &kind, true);
    } else {
      // Both reasons are kept: why the file did not open and why it could not be salvaged.
      err = Error{err->message + "; " + salvageError->message};
    }
  }
  // Done whether or not the file opened. Clearing `rewriteFailed_` lets the stamps be corrected
  // again.
  scanFrom_ = 0;
  toRemove_.clear();
  toSetAside_.clear();
  rewriteFailed_ = false;
  if (!store_) {
    openError_ = err->message;
    // This must stay the last line pushed on failure: open() puts a prefix on it and reopenIfDue()
    // removes it.
    lines->push_back(err->message);
    return;
  }
  if (store_->setAsideCount() > 0) {
    lines->push_back("Outbox holds " + std::to_string(store_->setAsideCount()) +
                     " set-aside records (qxgate-outbox list)");
  }
}

void FileTier::open(std::vector<std::string>* lines) {
  store_.reset();
  tryOpen(lines);
  if (!store_) lines->back() = "Outbox unavailable: " + lines->back();
}

void FileTier::reopenIfDue(std::vector<std::string>* lines) {
  if (store_ || std::chrono::steady_clock::now() - lastOpenAttempt_ < options_.retryPause) return;
  tryOpen(lines);
  // Drops the open error only; a line about a salvage, pushed before it, stays.
  if (!store_) lines->pop_back();
}

bool FileTier::lookForChanges() {
  if (!store_ || !store_->changedElsewhere()) return false;
  // A released record can come back with a number below the scan position: with `scanFrom_` at 8,
  // a released 3 would not be found.
  scanFrom_ = 0;
  return true;
}

// Handled records still lie in the file, so they are subtracted: 10 rows with 2 to remove and 1 to
// set aside give 7. The floor of 0 covers pending numbers whose rows are already gone.
int64_t FileTier::waiting() const {
  if (!store_) return 0;
  return std::max<int64_t>(
      store_->count() - static_cast<int64_t>(toRemove_.size() + toSetAside_.size()), 0);
}

// A pending record counts here as soon as waiting() stops counting it, so the two totals do not
// overlap.
int64_t FileTier::setAside() const {
  return (store_ ? store_->setAsideCount() : 0) + static_cast<int64_t>(toSetAside_.size());
}

// `docs` must not be empty, since a failure names its first record, and `corrected` needs an entry
// for each document.
bool FileTier::keep(const std::vector<KeepDoc>& docs, const std::vector<bool>& corrected,
                    std::vector<std::string>* lines) {
  MaybeError error;
  AppendResult r;
  if (!store_) {
    error = Error{openError_};
  } else {
    std::vector<const std::vector<uint8_t>*> bytes;
    bytes.reserve(docs.size());
    for (const KeepDoc& d : docs) bytes.push_back(&d.doc);
    r = store_->appendMany(bytes);
    error = r.error;
  }
  if (error) {
    if (!cannotKeep_) lines->push_back("Outbox cannot keep " + docs.front().idText + ": " + error->message);
    cannotKeep_ = true;
    refusal_ = error->message;
    return false;
  }
  cannotKeep_ = false;
  refusal_.clear();
  // Numbers and documents are paired by position, so the times noted here depend on the store
  // giving the numbers in the order of `docs`.
  for (size_t i = 0; i < docs.size() && i < r.seqs.size(); ++i) {
    madeAt_[r.seqs[i]] = docs[i].madeAt;
    if (docs[i].clockUnset) unsetClock_[r.seqs[i]] = {docs[i].madeAt, docs[i].zoneOffset, corrected[i]};
  }
  if (r.dropped > 0) {
    lines->push_back("Outbox full: dropped " + std::to_string(r.dropped) + " oldest kept records");
  }
  return true;
}

// A failure is only returned: `refusal_` and the print-once flag stay as keep() left them.
AppendResult FileTier::keepOne(const std::vector<uint8_t>& doc,
                               std::chrono::steady_clock::time_point madeAt,
                               std::optional<UnsetStamp> unset) {
  if (!store_) return AppendResult{Error{"no outbox file"}, 0, {}};
  AppendResult a = store_->append(doc);
  if (!a.error && !a.seqs.empty()) {
    madeAt_[a.seqs.front()] = madeAt;
    if (unset) unsetClock_[a.seqs.front()] = *unset;
  }
  return a;
}

AppendResult FileTier::keepSetAside(const std::vector<uint8_t>& doc, const std::string& reason,
                                    int64_t atSeconds) {
  if (!store_) return AppendResult{Error{"no outbox file"}, 0, {}};
  return store_->appendSetAside(doc, reason, atSeconds);
}

void FileTier::retryPendingWork() {
  if (!store_) return;
  if (!toRemove_.empty()) {
    // The list is emptied only when the whole removal succeeded; otherwise all of it is tried
    // again.
    if (!store_->remove(std::vector<int64_t>(toRemove_.begin(), toRemove_.end()))) toRemove_.clear();
  }
  for (auto it = toSetAside_.begin(); it != toSetAside_.end();) {
    // Each setting aside is its own transaction, so those done are erased one by one. The first
    // failure ends the pass and leaves the rest in order.
    if (store_->setAside(it->seq, it->reason, it->atSeconds)) break;
    it = toSetAside_.erase(it);
  }
  if (toRemove_.empty() && toSetAside_.empty()) scanFrom_ = 0;
}

bool FileTier::handled(int64_t seq) const {
  return toRemove_.count(seq) > 0 ||
         std::any_of(toSetAside_.begin(), toSetAside_.end(),
                     [&](const PendingAside& p) { return p.seq == seq; });
}

// With 3, 4 and 6 handled and 3 to 7 in the file, one page gives 5 and 7 and moves `scanFrom_` to
// 4. It cannot pass 5, which is still unhandled and must be found again if its sending fails.
std::vector<KeptRecord> FileTier::nextBatch(MaybeError* error, bool* damaged) {
  if (!store_) return {};
  if (toRemove_.empty() && toSetAside_.empty()) {
    return store_->peekOldest(options_.batchRecords, 0, error, damaged, options_.batchBytes);
  }
  // Some records wait for the file to be updated: they are stepped over,
  // page by page, wherever they are (a released record may come back below
  // them).
  std::vector<KeptRecord> out;
  int64_t bytes = 0;
  int64_t after = scanFrom_;
  bool inPrefix = true;
  for (;;) {
    std::vector<KeptRecord> page = store_->peekOldest(options_.batchRecords, after, error, damaged);
    // An error on a later page still returns the records gathered so far, along with `error`.
    if (*error || page.empty()) return out;
    for (KeptRecord& r : page) {
      after = r.seq;
      if (handled(r.seq)) {
        if (inPrefix) scanFrom_ = r.seq;
        continue;
      }
      inPrefix = false;
      const int64_t size = static_cast<int64_t>(r.doc.size());
      // The first record is taken whatever its size, or one larger than `batchBytes` would block
      // the outbox. With a bound of 100, sizes 60 and 50 give a batch of the first alone.
      if (!out.empty() && (out.size() >= options_.batchRecords || bytes + size > options_.batchBytes)) {
        return out;
      }
      bytes += size;
      out.push_back(std::move(r));
    }
  }
}

std::chrono::steady_clock::time_point FileTier::madeAt(int64_t seq, const std::vector<uint8_t>& doc) {
  auto it = madeAt_.find(seq);
  if (it != madeAt_.end()) return it->second;
  // Kept before this run: its age so far from its "_id", from now on by the
  // monotonic clock.
  double wallAge = 0;
  if (auto at = keptRecordMadeAt(doc)) {
    wallAge = std::chrono::duration<double>(std::chrono::system_clock::now() - *at).count();
  }
  // An "_id" time 10 seconds ago gives a point 10 seconds back on the steady clock. One in the
  // future, or none readable, counts as made now. The result is stored, so later wall clock
  // changes do not alter it.
  const auto made = std::chrono::steady_clock::now() -
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(std::max(0.0, wallAge)));
  return madeAt_.emplace(seq, made).first->second;
}

std::optional<std::chrono::steady_clock::time_point> FileTier::oldestMadeAt() {
  // This also covers a closed file, so `store_` can be used below.
  if (waiting() == 0) return std::nullopt;
  MaybeError err;
  int64_t after = scanFrom_;
  for (;;) {
    std::vector<KeptRecord> page = store_->peekOldest(64, after, &err);
    if (err || page.empty()) return std::nullopt;
    for (KeptRecord& r : page) {
      after = r.seq;
      if (handled(r.seq)) continue;
      // The map is ordered by number, so all entries below the oldest unhandled record go at once:
      // with keys 2, 3 and 7 and the oldest at 7, 2 and 3 are erased.
      madeAt_.erase(madeAt_.begin(), madeAt_.lower_bound(r.seq));  // gone since
      return madeAt(r.seq, r.doc);
    }
  }
}

// Collects the stamps not yet rewritten, so repeated calls with nothing new do not touch the file.
void FileTier::correctStamps(const ClockStep& step, std::vector<std::string>* lines) {
  if (!store_ || rewriteFailed_) return;
  std::vector<int64_t> seqs;
  for (const auto& [seq, u] : unsetClock_) {
    if (!u.rewritten) seqs.push_back(seq);
  }
  if (seqs.empty()) return;
  MaybeError e = store_->rewrite(seqs, [&](int64_t seq, std::vector<uint8_t>* doc) {
    const UnsetStamp& u = unsetClock_[seq];
    overwriteTimestamp(doc, trueStampMillis(step, u.madeAt, u.zoneOffset));
  });
  if (e) {
    lines->push_back(e->message);
    rewriteFailed_ = true;
    return;
  }
  // Marked only after the rewrite succeeded, so a failed one leaves them all as uncorrected.
  for (int64_t seq : seqs) unsetClock_[seq].rewritten = true;
}

std::optional<FileTier::UnsetStamp> FileTier::unsetStamp(int64_t seq) const {
  auto it = unsetClock_.find(seq);
  if (it == unsetClock_.end()) return std::nullopt;
  return it->second;
}

std::optional<FileTier::UnsetStamp> FileTier::forget(int64_t seq) {
  madeAt_.erase(seq);
  auto it = unsetClock_.find(seq);
  if (it == unsetClock_.end()) return std::nullopt;
  // Copied first, because the erase destroys the entry.
  const UnsetStamp u = it->second;
  unsetClock_.erase(it);
  return u;
}

void FileTier::setAside(int64_t seq, const std::string& reason, int64_t atSeconds,
                        std::vector<std::string>* lines) {
  if (!store_) return;
  if (auto e = store_->setAside(seq, reason, atSeconds)) {
    lines->push_back(e->message);
    // Remembered only on failure; from here handled() keeps the record out of later batches.
    toSetAside_.push_back({seq, reason, atSeconds});
  }
}

void FileTier::remove(const std::vector<int64_t>& seqs, std::vector<std::string>* lines) {
  if (!store_) return;
  if (auto e = store_->remove(seqs)) {
    lines->push_back(e->message);
    toRemove_.insert(seqs.begin(), seqs.end());
  }
}

void FileTier::compactIfEmpty() {
  // Uses the store's own count, not waiting(): handled records not yet removed still hold pages
  // and put this off.
  if (store_ && store_->count() == 0) store_->compact();
}

}  // namespace qx
