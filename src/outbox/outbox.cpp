/*
 * Buffers records over a file tier and a memory tier and decides under one lock where each waits,
 * when it may go and what becomes of it after an attempt. Records enter through keepMany;
 * takeBatchLocked then draws a batch from one tier, readyToSendLocked checks its time stamps, and
 * settleLocked applies the outcomes. A record's place is a nonzero serial in memory, or serial 0
 * and a seq in the file. Steps that run under the lock gather their messages in a vector, which
 * the public methods print once it is released.
 */
#include "outbox/outbox.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

#include "common/clock_step.h"
#include "common/log.h"
#include "outbox/kept_record_time.h"
#include "outbox/stamp_patch.h"

namespace qx {
namespace {

// Not owned: the box must outlive every thread that may still use a pointer it got from outbox().
std::atomic<Outbox*> gOutbox{nullptr};

std::string waitText(Millis d) {
  char buf[32];
  if (d.count() % 3'600'000 == 0) {
    std::snprintf(buf, sizeof buf, "%lld h", static_cast<long long>(d.count() / 3'600'000));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(d.count()) / 1000.0);
  }
  return buf;
}

// A record kept by an earlier run whose "_id" time is before 2020: it was
// made by a box whose clock was not set (one without a real-time clock starts
// at 1970).
bool madeByAnUnsetClock(const std::vector<uint8_t>& doc) {
  using namespace std::chrono;
  // A document without a readable ObjectId counts as made by a set clock. The limit is exclusive:
  // the first second of 2020 passes as set.
  const auto at = keptRecordMadeAt(doc);
  return at && *at < sys_days{year{2020} / 1 / 1};
}

}  // namespace

void installOutbox(Outbox* box) { gOutbox.store(box); }
Outbox* outbox() { return gOutbox.load(); }

void Outbox::printLines(std::vector<std::string>* lines) {
  for (const auto& l : *lines) logLine(l);
  lines->clear();
}

// options_ is declared before the tiers, so they are built from the filled member and not from the
// moved-out parameter.
Outbox::Outbox(OutboxOptions options, SendKept send)
    : options_(std::move(options)),
      file_(options_),
      memory_(options_.memoryLimitBytes),
      delivery_(*this, mu_, std::move(send), options_) {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lk(mu_);
    file_.open(&lines);
  }
  printLines(&lines);
}

Outbox::~Outbox() { delivery_.stop(); }

void Outbox::startDelivery() { delivery_.start(); }

int64_t Outbox::waitingLocked() const { return file_.waiting() + memory_.waiting(); }

int64_t Outbox::setAsideCountLocked() const { return file_.setAside() + memory_.setAside(); }

// A change found in the file wakes the delivery thread, so the calls that only ask for a state can
// also set new work going.
void Outbox::lookForChangesLocked() {
  if (file_.lookForChanges()) delivery_.wake();
}

bool Outbox::holding() {
  std::lock_guard<std::mutex> lk(mu_);
  lookForChangesLocked();
  return waitingLocked() > 0;
}

int64_t Outbox::waiting() {
  std::lock_guard<std::mutex> lk(mu_);
  lookForChangesLocked();
  return waitingLocked();
}

int64_t Outbox::setAside() {
  std::lock_guard<std::mutex> lk(mu_);
  return setAsideCountLocked();
}

int64_t Outbox::waitingInMemory() {
  std::lock_guard<std::mutex> lk(mu_);
  return memory_.waiting();
}

std::string Outbox::fileProblem() {
  std::lock_guard<std::mutex> lk(mu_);
  // With memory empty, the file's own problem text is not asked for, even if it has one.
  return memory_.empty() ? "" : file_.problem();
}

int64_t Outbox::storedWithUnsetClock() {
  std::lock_guard<std::mutex> lk(mu_);
  return storedUnsetClock_;
}

int64_t Outbox::timeCorrected() {
  std::lock_guard<std::mutex> lk(mu_);
  return timeCorrected_;
}

std::optional<double> Outbox::oldestWaitingSeconds() {
  std::lock_guard<std::mutex> lk(mu_);
  lookForChangesLocked();
  // The file's records are older than memory's, so memory is asked only when the file has none
  // waiting; false leaves out its set-aside records.
  std::optional<std::chrono::steady_clock::time_point> made = file_.oldestMadeAt();
  if (!made) {
    if (const MemoryTier::Record* r = memory_.oldest(false)) made = r->madeAt;
  }
  if (!made) return std::nullopt;
  return std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - *made).count());
}

void Outbox::keep(const std::vector<uint8_t>& doc, const std::string& idText) {
  std::vector<KeepDoc> one;
  one.push_back({doc, idText, std::chrono::steady_clock::now()});
  keepMany(std::move(one), true);
}

void Outbox::keepMany(std::vector<KeepDoc> docs, bool afterFailure) {
  // An empty call neither notes a failure nor wakes the delivery.
  if (docs.empty()) return;
  // Stamped while the clock was unset, and the clock is set now: kept with
  // their true time.
  std::vector<bool> corrected(docs.size(), false);
  // corrected runs parallel to docs. An entry stays false when the clock's step is not known yet
  // or the overwrite fails, and it travels with the record so that a later pass can still correct
  // it.
  if (const std::optional<ClockStep> step = clockStep()) {
    for (size_t i = 0; i < docs.size(); ++i) {
      const KeepDoc& d = docs[i];
      if (d.clockUnset) {
        corrected[i] =
            overwriteTimestamp(&docs[i].doc, trueStampMillis(*step, d.madeAt, d.zoneOffset));
      }
    }
  }
  // The ids are read now because the memory path below moves each document out. A live document
  // without an ObjectId cannot be tracked, so nothing holds it back.
  std::vector<RecordId> liveIds;
  for (const KeepDoc& d : docs) {
    if (!d.live) continue;
    if (const std::optional<RecordId> id = keptRecordId(d.doc)) liveIds.push_back(*id);
  }
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // These two run before the new records are placed, so that older ones waiting in memory enter
    // the file ahead of them.
    file_.reopenIfDue(&lines);
    moveMemoryToFileLocked(&lines);
    // Behind the records in memory while any wait there, else in the file
    // when it takes them.
    const bool inFile = (memory_.waiting() == 0 || !file_.isOpen()) && file_.keep(docs, corrected, &lines);
    // Each record's line with the count it made.
    const int64_t before = waitingLocked();
    for (size_t i = 0; i < docs.size(); ++i) {
      KeepDoc& d = docs[i];
      if (!inFile) {
        memory_.keep(MemoryTier::Record{0, std::move(d.doc), d.idText, "", 0, d.madeAt, d.clockUnset,
                                        d.zoneOffset, corrected[i]},
                     &lines);
      }
      // The file takes all documents at once, so the count is worked backwards: three records that
      // bring the total to 10 report 8, 9 and 10. Memory takes them one by one and may drop old
      // ones as it does, so there the count is read anew each time.
      const int64_t count = inFile ? before - static_cast<int64_t>(docs.size() - 1 - i) : waitingLocked();
      lines.push_back("Record " + d.idText + (inFile ? " kept in outbox, " : " kept in memory, ") +
                      std::to_string(count) + " waiting");
    }
    if (afterFailure) delivery_.noteKeptAfterFailure();
    // Under the writer's own cycle: held until it ends (unless it has).
    for (const RecordId& id : liveIds) {
      // liveCycleEnded may have come first. Its final state must stand: a Running entry added now
      // would hold the record with nobody left to end it.
      if (findLiveLocked(id) == nullptr) live_.push_back({id, LiveCycle::Running});
    }
  }
  printLines(&lines);
  delivery_.wake();
}

// Records how each cycle ended, whether or not keepMany has registered the record yet;
// takeStoredLiveLocked uses the state up later.
void Outbox::liveCycleEnded(const std::vector<std::pair<RecordId, bool>>& stored) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [id, isStored] : stored) {
      const LiveCycle state = isStored ? LiveCycle::Stored : LiveCycle::NotStored;
      if (LiveRecord* r = findLiveLocked(id)) {
        r->state = state;
      } else {
        live_.push_back({id, state});  // ended before the keeper had kept it
      }
    }
    // What no batch took (a copy dropped from a full memory) goes in time.
    constexpr size_t kMostKnown = 64;
    // New entries go to the back, so the front is the oldest: with 70 known, the first 6 go. A
    // record whose entry goes is no longer held and is sent as an ordinary one.
    if (live_.size() > kMostKnown) live_.erase(live_.begin(), live_.end() - kMostKnown);
  }
  // A batch may have been held back for just this cycle.
  delivery_.wake();
}

// The pointer goes stale as soon as live_ grows or loses an entry, so use it at once.
Outbox::LiveRecord* Outbox::findLiveLocked(const RecordId& id) {
  for (LiveRecord& r : live_) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// One running record holds the whole batch. This only looks and leaves the entries in place for
// takeStoredLiveLocked.
bool Outbox::awaitsLiveCycleLocked(const OutboxBatch& batch) const {
  if (live_.empty()) return false;
  for (const std::vector<uint8_t>& doc : batch.docs) {
    const std::optional<RecordId> id = keptRecordId(doc);
    if (!id) continue;
    for (const LiveRecord& r : live_) {
      if (r.id == *id && r.state == LiveCycle::Running) return true;
    }
  }
  return false;
}

// The result runs parallel to batch.docs. Entries are erased as they are read, whatever their
// state, so a second call for the same batch would answer false throughout: the caller has to act
// on the first answer.
std::vector<bool> Outbox::takeStoredLiveLocked(const OutboxBatch& batch) {
  std::vector<bool> stored(batch.docs.size(), false);
  if (live_.empty()) return stored;
  for (size_t i = 0; i < batch.docs.size(); ++i) {
    const std::optional<RecordId> id = keptRecordId(batch.docs[i]);
    if (!id) continue;
    for (auto it = live_.begin(); it != live_.end(); ++it) {
      if (it->id != *id) continue;
      stored[i] = it->state == LiveCycle::Stored;
      live_.erase(it);
      // The erase has made the iterator invalid, so the search must end here.
      break;
    }
  }
  return stored;
}

// The reopening comes first because records can move from memory only into an open file.
void Outbox::tidyLocked(std::vector<std::string>* lines) {
  file_.reopenIfDue(lines);
  file_.retryPendingWork();
  moveMemoryToFileLocked(lines);
}

namespace {

// nullopt means the clock was set when the record was stamped. Otherwise the corrected flag goes
// along, so the file knows whether the true time is already in the document.
std::optional<FileTier::UnsetStamp> unsetStampOf(const MemoryTier::Record& r) {
  if (!r.clockUnset) return std::nullopt;
  return FileTier::UnsetStamp{r.madeAt, r.zoneOffset, r.corrected};
}

}  // namespace

void Outbox::moveMemoryToFileLocked(std::vector<std::string>* lines) {
  // A record under delivery is found again by its serial when its outcome is settled; moving it
  // into the file meanwhile would make that lookup miss and leave a delivered copy waiting.
  if (!file_.isOpen() || memory_.sending() || memory_.empty()) return;
  int64_t moved = 0, dropped = 0;
  auto move = [&](bool aside) {
    while (const MemoryTier::Record* r = memory_.oldest(aside)) {
      AppendResult a = aside ? file_.keepSetAside(r->doc, r->reason, r->atSeconds)
                             : file_.keepOne(r->doc, r->madeAt, unsetStampOf(*r));
      // The record leaves memory only after the file has taken it, so an error loses nothing: it
      // and those behind it stay in order for the next try.
      if (a.error) return false;
      dropped += a.dropped;
      memory_.dropOldest(aside);
      ++moved;
    }
    return true;
  };
  // Set-aside ones first: they are older than anything still waiting.
  if (move(true)) move(false);
  if (dropped > 0) {
    lines->push_back("Outbox full: dropped " + std::to_string(dropped) + " oldest kept records");
  }
  if (moved > 0) {
    lines->push_back("Outbox file takes records again: " + std::to_string(moved) +
                     " moved from memory");
  }
  // After a move that stopped halfway memory still holds records, so the file is not yet noted as
  // taking them.
  if (memory_.empty()) file_.noteTakesRecords();
}

void Outbox::correctStampsLocked(std::vector<std::string>* lines) {
  const std::optional<ClockStep> step = clockStep();
  if (!step) return;
  memory_.forEach([&](MemoryTier::Record& m) {
    if (m.clockUnset && !m.corrected) {
      // Worked out from madeAt, not from the old stamp. A failed overwrite leaves the flag false,
      // and the next call tries again.
      m.corrected = overwriteTimestamp(&m.doc, trueStampMillis(*step, m.madeAt, m.zoneOffset));
    }
  });
  file_.correctStamps(*step, lines);
}

// Fills docs and places in step, so one index names the same record in both. The records stay in
// their tiers until settleLocked; an empty batch means there is nothing to send now.
OutboxBatch Outbox::takeBatchLocked(std::vector<std::string>* lines) {
  OutboxBatch batch;
  MaybeError err;
  bool damaged = false;
  std::vector<KeptRecord> recs = file_.nextBatch(&err, &damaged);
  if (err) {
    lines->push_back(err->message);
    // A page went bad under way: salvage what is left, then go on.
    if (damaged) file_.open(lines);
  }
  batch.fileFailed = err.has_value();
  for (KeptRecord& r : recs) {
    batch.docs.push_back(std::move(r.doc));
    batch.places.push_back({0, r.seq});
  }
  // Memory's records are newer than the file's: its oldest goes alone once
  // the file has none to send, unless the file is open and could not be read.
  if (batch.docs.empty() && (!err || !file_.isOpen())) {
    // startSending marks the record as under delivery, which keeps moveMemoryToFileLocked away
    // until doneSending. The document is copied because memory must still have it if the attempt
    // fails.
    if (const MemoryTier::Record* m = memory_.startSending()) {
      batch.docs.push_back(m->doc);
      batch.places.push_back({m->serial, 0});
    }
  }
  return batch;
}

bool Outbox::readyToSendLocked(OutboxBatch* batch) {
  // Noted in the batch because settleLocked must judge by what was known when the records went,
  // not by a clock set during the send.
  batch->stepKnown = clockStep().has_value();
  // A batch never mixes tiers, so its first place speaks for all of it.
  const bool fromMemory = !batch->places.empty() && batch->places.front().serial != 0;
  auto uncorrected = [&](const RecordPlace& at) {
    if (at.serial != 0) {
      const MemoryTier::Record* m = memory_.find(at.serial);
      // A record no longer in memory does not hold the batch back.
      return m != nullptr && m->clockUnset && !m->corrected;
    }
    const std::optional<FileTier::UnsetStamp> u = file_.unsetStamp(at.seq);
    return u && !u->rewritten;
  };
  // One uncorrected record is enough to hold the whole batch, but only while the options ask to
  // wait, the step is unknown and unsetStampsMayGo does not allow it.
  if (options_.awaitClock && !batch->stepKnown &&
      std::any_of(batch->places.begin(), batch->places.end(), uncorrected) && !unsetStampsMayGo()) {
    return false;
  }
  if (batch->stepKnown && !fromMemory) {
    // Records the file could not rewrite get their true time as they go.
    const ClockStep step = *clockStep();
    // Only the batch's copy changes. The file's entry still says it was not rewritten, which is
    // why settleLocked also looks at stepKnown.
    for (size_t i = 0; i < batch->places.size(); ++i) {
      const std::optional<FileTier::UnsetStamp> u = file_.unsetStamp(batch->places[i].seq);
      if (!u || u->rewritten) continue;
      overwriteTimestamp(&batch->docs[i], trueStampMillis(step, u->madeAt, u->zoneOffset));
    }
  }
  return true;
}

// Turns a failed try into a refusal once the record's age reaches the limit, so that settleLocked
// sets it aside instead of leaving it to block those behind it. With a limit of 24 h, a record of
// 23 h 59 min stays; at exactly 24 h it is refused, and an empty last error reads "no answer".
void Outbox::giveUpIfOldLocked(const RecordPlace& at, const std::vector<uint8_t>& doc,
                               std::chrono::steady_clock::time_point now, RecordOutcome* report) {
  if (report->result != Outcome::TryAgain || report->idText.empty()) return;  // not tried: not failed
  std::chrono::steady_clock::time_point made;
  if (at.serial != 0) {
    const MemoryTier::Record* m = memory_.find(at.serial);
    if (m == nullptr) return;
    made = m->madeAt;
  } else {
    made = file_.madeAt(at.seq, doc);
  }
  if (now - made < options_.giveUpAfter) return;
  report->result = Outcome::Refused;
  report->reason = "not stored after " + waitText(options_.giveUpAfter) + " of tries, the last: " +
                   (report->reason.empty() ? "no answer" : report->reason);
}

// A record of the file changes its state there under the same seq. One from memory has already
// been removed by settleLocked, so it is added again from the batch's copy.
void Outbox::setAsideRecordLocked(const RecordPlace& at, const std::vector<uint8_t>& doc,
                                  const RecordOutcome& report, std::vector<std::string>* lines) {
  const int64_t atSeconds = outboxNow(options_);
  if (at.serial == 0) {
    file_.setAside(at.seq, report.reason, atSeconds, lines);
    return;
  }
  // From memory: into the file's set-aside records, or else memory's.
  if (file_.keepSetAside(doc, report.reason, atSeconds).error) {
    // The last value marks the stamp as not made by an unset clock, so correctStampsLocked leaves
    // the set-aside copy alone.
    memory_.keep(MemoryTier::Record{0, doc, report.idText, report.reason, atSeconds, {}, false}, lines);
  }
}

// Reports match the batch's records by index. Those to be tried again stay untouched in their
// tier; the others leave it or are set aside, and the stamp counters follow what the server took.
SettledBatch Outbox::settleLocked(const OutboxBatch& batch, std::vector<RecordOutcome> reports,
                                     std::vector<std::string>* lines) {
  memory_.doneSending();
  reports.resize(batch.docs.size());  // a short answer: the rest were not tried
  const auto now = std::chrono::steady_clock::now();
  SettledBatch settled;
  std::vector<int64_t> removed;  // records of the file that leave it together, in one transaction
  for (size_t i = 0; i < batch.docs.size(); ++i) {
    RecordOutcome& report = reports[i];
    const RecordPlace& at = batch.places[i];
    giveUpIfOldLocked(at, batch.docs[i], now, &report);
    if (report.result == Outcome::TryAgain) {
      settled.tryAgain = true;
      continue;
    }
    // Settled: the record leaves its tier. Stamped with the clock unset in
    // this run: whether it went with its true time.
    std::optional<bool> unsetStamp;
    if (at.serial != 0) {
      const MemoryTier::Record* m = memory_.find(at.serial);
      // Dropped from a full memory during the send: it is not counted as delivered, nor set aside.
      if (m == nullptr) continue;
      // Read before the removal, which ends the life of the record m points to.
      if (m->clockUnset) unsetStamp = m->corrected;
      memory_.remove(at.serial);
    } else if (const std::optional<FileTier::UnsetStamp> u = file_.forget(at.seq)) {
      // Rewritten in the file, or given its true time as it went.
      unsetStamp = u->rewritten || batch.stepKnown;
    }
    switch (report.result) {
      case Outcome::TryAgain:
        break;
      case Outcome::Unreadable:
        lines->push_back("Outbox dropped an unreadable kept record");
        break;
      case Outcome::Stored:
      case Outcome::StoredBefore:
        ++settled.delivered;
        // Stored before counts as delivered but not in the stamp counters, since this attempt did
        // not put the server's copy there.
        if (report.result != Outcome::Stored) break;
        // Three cases: true went with its true time, false went as stamped, and empty means no
        // unset stamp of this run is known, which leaves the "_id" time as the only clue for a
        // record of the file.
        if (unsetStamp) {
          ++(*unsetStamp ? timeCorrected_ : storedUnsetClock_);
        } else if (at.serial == 0 && madeByAnUnsetClock(batch.docs[i])) {
          ++storedUnsetClock_;  // of an earlier run: its time cannot be known
        }
        break;
      case Outcome::Refused:
        ++settled.setAside;
        setAsideRecordLocked(at, batch.docs[i], report, lines);
        lines->push_back("Record " + report.idText + " set aside in outbox (" +
                         std::to_string(setAsideCountLocked()) + " set aside): " + report.reason);
        // Skips the removal list: a refused record of the file lives on there as set aside, and
        // listing it would delete it.
        continue;
    }
    if (at.serial == 0) removed.push_back(at.seq);
  }
  // Delivered records leave the file only now. If the process ends before this, they are sent
  // again and count as delivered through the duplicate "_id".
  file_.remove(removed, lines);
  return settled;
}

}  // namespace qx
