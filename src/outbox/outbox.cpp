#include "outbox/outbox.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <utility>

#include "common/clock_step.h"
#include "common/log.h"
#include "common/thread_priority.h"
#include "outbox/kept_record_time.h"
#include "outbox/stamp_patch.h"

namespace qx {
namespace {

std::atomic<Outbox*> gOutbox{nullptr};

void printAll(std::vector<std::string>* lines) {
  for (const auto& l : *lines) logLine(l);
  lines->clear();
}

// A record kept by an earlier run whose "_id" time is before 2020: it was
// made by a box whose clock was not set (one without a real-time clock starts
// at 1970).
bool madeByAnUnsetClock(const std::vector<uint8_t>& doc) {
  using namespace std::chrono;
  const auto at = keptRecordMadeAt(doc);
  return at && *at < sys_days{year{2020} / 1 / 1};
}

}  // namespace

void installOutbox(Outbox* box) { gOutbox.store(box); }
Outbox* outbox() { return gOutbox.load(); }

Outbox::Outbox(OutboxOptions options, SendKept send)
    : options_(std::move(options)), send_(std::move(send)) {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lk(mu_);
    openStore(&lines);
    if (!store_ && !lines.empty()) lines.back() = "Outbox unavailable: " + lines.back();
  }
  printAll(&lines);
}

Outbox::~Outbox() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Outbox::startDelivery() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!thread_.joinable()) thread_ = std::thread([this] { deliveryLoop(); });
}

int64_t Outbox::now() const {
  return options_.nowSeconds ? options_.nowSeconds() : static_cast<int64_t>(std::time(nullptr));
}

// Leaves the open error as the last line when the store stays closed (the
// constructor prints it; later attempts drop it rather than repeat it).
void Outbox::openStore(std::vector<std::string>* lines) {
  lastOpenAttempt_ = std::chrono::steady_clock::now();
  MaybeError err;
  OpenFailure kind = OpenFailure::None;
  store_ = OutboxStore::open(options_.path, options_.limitBytes, &err, &kind, true);
  if (!store_ && kind == OpenFailure::Damaged) {
    MaybeError salvageError;
    auto saved = OutboxStore::salvage(options_.path, now(), &salvageError);
    if (saved) {
      lines->push_back("Outbox file damaged (" + err->message + "): " + std::to_string(saved->kept) +
                       " kept and " + std::to_string(saved->setAside) +
                       " set-aside records saved, the damaged file moved to " + saved->movedTo);
      store_ = OutboxStore::open(options_.path, options_.limitBytes, &err, &kind, true);
    } else {
      err = Error{err->message + "; " + salvageError->message};
    }
  }
  scanFrom_ = 0;
  toRemove_.clear();
  toSetAside_.clear();
  rewriteFailed_ = false;
  if (!store_) {
    openError_ = err->message;
    lines->push_back(err->message);
    return;
  }
  if (store_->setAsideCount() > 0) {
    lines->push_back("Outbox holds " + std::to_string(store_->setAsideCount()) +
                     " set-aside records (qxgate-outbox list)");
  }
}

void Outbox::reopenIfDue(std::vector<std::string>* lines) {
  if (store_ || std::chrono::steady_clock::now() - lastOpenAttempt_ < options_.retryPause) return;
  openStore(lines);
  if (!store_) lines->pop_back();
}

int64_t Outbox::waitingLocked() const {
  int64_t inFile = 0;
  if (store_) {
    inFile = store_->count() - static_cast<int64_t>(toRemove_.size() + toSetAside_.size());
  }
  return std::max<int64_t>(inFile, 0) + static_cast<int64_t>(memory_.size());
}

int64_t Outbox::setAsideLocked() const {
  return (store_ ? store_->setAsideCount() : 0) + static_cast<int64_t>(toSetAside_.size()) +
         static_cast<int64_t>(memoryAside_.size());
}

// Another program (qxgate-outbox release) may have given the file records:
// the change counter says so at the cost of one small read, and the counts
// are read again. REQUIRES: mu_ held.
void Outbox::lookForChangesLocked() {
  if (store_ && store_->changedElsewhere()) {
    scanFrom_ = 0;
    cv_.notify_all();
  }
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
  return setAsideLocked();
}

void Outbox::noteFileFailure(const Error& e, const std::string& idText,
                             std::vector<std::string>* lines) {
  if (!fileFailing_) lines->push_back("Outbox cannot keep " + idText + ": " + e.message);
  fileFailing_ = true;
  fileError_ = e.message;
}

void Outbox::keepInMemory(MemoryRecord rec, std::vector<std::string>* lines) {
  memoryBytes_ += static_cast<int64_t>(rec.doc.size());
  rec.serial = ++nextSerial_;
  if (rec.reason.empty()) {
    memory_.push_back(std::move(rec));
  } else {
    memoryAside_.push_back(std::move(rec));
  }
  // The oldest give way, set-aside ones first; the newest always stays. A
  // record under delivery stays too (it is the oldest waiting).
  int64_t dropped = 0;
  while (memoryBytes_ > options_.memoryLimitBytes && memory_.size() + memoryAside_.size() > 1) {
    std::deque<MemoryRecord>* from = &memoryAside_;
    if (from->empty() || (from->size() == 1 && memory_.empty())) from = &memory_;
    if (from == &memory_ && sendingFromMemory_) {
      if (memory_.size() < 2) break;
      memoryBytes_ -= static_cast<int64_t>(memory_[1].doc.size());
      memory_.erase(memory_.begin() + 1);
    } else {
      memoryBytes_ -= static_cast<int64_t>(from->front().doc.size());
      from->pop_front();
    }
    ++dropped;
  }
  if (dropped > 0) {
    lines->push_back("Outbox memory full: dropped " + std::to_string(dropped) +
                     " oldest kept records");
  }
}

void Outbox::spillMemory(std::vector<std::string>* lines) {
  if (!store_ || sendingFromMemory_ || (memory_.empty() && memoryAside_.empty())) return;
  int64_t moved = 0, dropped = 0;
  auto spill = [&](std::deque<MemoryRecord>& from, bool aside) {
    while (!from.empty()) {
      const MemoryRecord& r = from.front();
      AppendResult a = aside ? store_->appendSetAside(r.doc, r.reason, r.atSeconds)
                             : store_->append(r.doc);
      if (a.error) return false;
      if (!aside && !a.seqs.empty()) {
        madeAt_[a.seqs.front()] = r.madeAt;
        if (r.clockUnset) unsetClock_[a.seqs.front()] = {r.madeAt, r.zoneOffset, r.corrected};
      }
      dropped += a.dropped;
      memoryBytes_ -= static_cast<int64_t>(r.doc.size());
      from.pop_front();
      ++moved;
    }
    return true;
  };
  // Set-aside ones first: they are older than anything still waiting.
  if (spill(memoryAside_, true)) spill(memory_, false);
  if (dropped > 0) {
    lines->push_back("Outbox full: dropped " + std::to_string(dropped) + " oldest kept records");
  }
  if (moved > 0) {
    lines->push_back("Outbox file takes records again: " + std::to_string(moved) +
                     " moved from memory");
  }
  if (memory_.empty() && memoryAside_.empty()) fileFailing_ = false;
}

void Outbox::retryFileWork(std::vector<std::string>* lines) {
  if (!store_) return;
  if (!toRemove_.empty()) {
    if (!store_->remove(std::vector<int64_t>(toRemove_.begin(), toRemove_.end()))) toRemove_.clear();
  }
  for (auto it = toSetAside_.begin(); it != toSetAside_.end();) {
    if (store_->setAside(it->seq, it->reason, it->atSeconds)) break;
    it = toSetAside_.erase(it);
  }
  if (toRemove_.empty() && toSetAside_.empty()) scanFrom_ = 0;
  (void)lines;
}

void Outbox::keep(const std::vector<uint8_t>& doc, const std::string& idText) {
  std::vector<KeepDoc> one;
  one.push_back({doc, idText, std::chrono::steady_clock::now()});
  keepMany(std::move(one), true);
}

void Outbox::keepMany(std::vector<KeepDoc> docs, bool afterFailure) {
  if (docs.empty()) return;
  // Stamped while the clock was unset, and the clock is set now: kept with
  // their true time.
  std::vector<bool> corrected(docs.size(), false);
  if (const std::optional<ClockStep> step = clockStep()) {
    for (size_t i = 0; i < docs.size(); ++i) {
      const KeepDoc& d = docs[i];
      if (d.clockUnset) {
        corrected[i] =
            overwriteTimestamp(&docs[i].doc, trueStampMillis(*step, d.madeAt, d.zoneOffset));
      }
    }
  }
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lk(mu_);
    reopenIfDue(&lines);
    spillMemory(&lines);
    bool inFile = false;
    if (!store_) noteFileFailure(Error{openError_}, docs.front().idText, &lines);
    if (store_ && memory_.empty()) {
      std::vector<const std::vector<uint8_t>*> bytes;
      bytes.reserve(docs.size());
      for (const KeepDoc& d : docs) bytes.push_back(&d.doc);
      AppendResult r = store_->appendMany(bytes);
      if (r.error) {
        noteFileFailure(*r.error, docs.front().idText, &lines);
      } else {
        inFile = true;
        fileFailing_ = false;
        fileError_.clear();
        for (size_t i = 0; i < docs.size() && i < r.seqs.size(); ++i) {
          madeAt_[r.seqs[i]] = docs[i].madeAt;
          if (docs[i].clockUnset)
            unsetClock_[r.seqs[i]] = {docs[i].madeAt, docs[i].zoneOffset, corrected[i]};
        }
        if (r.dropped > 0) {
          lines.push_back("Outbox full: dropped " + std::to_string(r.dropped) +
                          " oldest kept records");
        }
      }
    }
    // Each record's line with the count it made.
    const int64_t before = waitingLocked();
    for (size_t i = 0; i < docs.size(); ++i) {
      KeepDoc& d = docs[i];
      if (!inFile) {
        keepInMemory(MemoryRecord{0, std::move(d.doc), d.idText, "", 0, d.madeAt, d.clockUnset,
                                  d.zoneOffset, corrected[i]},
                     &lines);
      }
      const int64_t count = inFile ? before - static_cast<int64_t>(docs.size() - 1 - i) : waitingLocked();
      lines.push_back("Record " + d.idText + (inFile ? " kept in outbox, " : " kept in memory, ") +
                      std::to_string(count) + " waiting");
    }
    if (afterFailure) keptSinceAttempt_ = true;
  }
  printAll(&lines);
  cv_.notify_all();
}

int64_t Outbox::storedWithUnsetClock() {
  std::lock_guard<std::mutex> lk(mu_);
  return storedUnsetClock_;
}

int64_t Outbox::timeCorrected() {
  std::lock_guard<std::mutex> lk(mu_);
  return timeCorrected_;
}

void Outbox::correctStampsLocked(std::vector<std::string>* lines) {
  const std::optional<ClockStep> step = clockStep();
  if (!step) return;
  for (std::deque<MemoryRecord>* tier : {&memory_, &memoryAside_}) {
    for (MemoryRecord& m : *tier) {
      if (m.clockUnset && !m.corrected) {
        m.corrected = overwriteTimestamp(&m.doc, trueStampMillis(*step, m.madeAt, m.zoneOffset));
      }
    }
  }
  if (!store_ || rewriteFailed_) return;
  std::vector<int64_t> seqs;
  for (const auto& [seq, u] : unsetClock_) {
    if (!u.rewritten) seqs.push_back(seq);
  }
  if (seqs.empty()) return;
  MaybeError e = store_->rewrite(seqs, [&](int64_t seq, std::vector<uint8_t>* doc) {
    const UnsetStamp& u = unsetClock_[seq];
    overwriteTimestamp(doc, trueStampMillis(*step, u.madeAt, u.zoneOffset));
  });
  if (e) {
    lines->push_back(e->message);
    rewriteFailed_ = true;
    return;
  }
  for (int64_t seq : seqs) unsetClock_[seq].rewritten = true;
}

bool Outbox::holdsUnsetStamps(const std::vector<KeptRecord>& recs, uint64_t serial) const {
  if (serial != 0) {
    return std::any_of(memory_.begin(), memory_.end(), [&](const MemoryRecord& m) {
      return m.serial == serial && m.clockUnset && !m.corrected;
    });
  }
  return std::any_of(recs.begin(), recs.end(), [&](const KeptRecord& r) {
    auto it = unsetClock_.find(r.seq);
    return it != unsetClock_.end() && !it->second.rewritten;
  });
}

int64_t Outbox::waitingInMemory() {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<int64_t>(memory_.size());
}

std::string Outbox::fileProblem() {
  std::lock_guard<std::mutex> lk(mu_);
  if (memory_.empty() && memoryAside_.empty()) return "";
  return !store_ ? openError_ : fileError_;
}

std::chrono::steady_clock::time_point Outbox::madeAtLocked(int64_t seq,
                                                           const std::vector<uint8_t>& doc) {
  auto it = madeAt_.find(seq);
  if (it != madeAt_.end()) return it->second;
  // Kept before this run: its age so far from its "_id", from now on by the
  // monotonic clock.
  double wallAge = 0;
  if (auto at = keptRecordMadeAt(doc)) {
    wallAge = std::chrono::duration<double>(std::chrono::system_clock::now() - *at).count();
  }
  const auto made = std::chrono::steady_clock::now() -
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(std::max(0.0, wallAge)));
  return madeAt_.emplace(seq, made).first->second;
}

namespace {

std::string waitText(Millis d) {
  char buf[32];
  if (d.count() % 3'600'000 == 0) {
    std::snprintf(buf, sizeof buf, "%lld h", static_cast<long long>(d.count() / 3'600'000));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(d.count()) / 1000.0);
  }
  return buf;
}

}  // namespace

void Outbox::giveUpOnTheOld(const std::vector<KeptRecord>& recs,
                            const std::vector<std::vector<uint8_t>>& docs, uint64_t serial,
                            std::vector<RecordOutcome>* reports) {
  const auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < reports->size(); ++i) {
    RecordOutcome& r = (*reports)[i];
    if (r.result != Outcome::TryAgain || r.idText.empty()) continue;  // not tried: not failed
    std::chrono::steady_clock::time_point made;
    if (serial != 0) {
      auto it = std::find_if(memory_.begin(), memory_.end(),
                             [&](const MemoryRecord& m) { return m.serial == serial; });
      if (it == memory_.end()) continue;
      made = it->madeAt;
    } else if (i < recs.size() && i < docs.size()) {
      made = madeAtLocked(recs[i].seq, docs[i]);
    } else {
      continue;
    }
    if (now - made < options_.giveUpAfter) continue;
    r.result = Outcome::Refused;
    r.reason = "not stored after " + waitText(options_.giveUpAfter) + " of tries, the last: " +
               (r.reason.empty() ? "no answer" : r.reason);
  }
}

std::optional<double> Outbox::oldestWaitingSeconds() {
  std::lock_guard<std::mutex> lk(mu_);
  lookForChangesLocked();
  const auto now = std::chrono::steady_clock::now();
  auto age = [&](std::chrono::steady_clock::time_point made) {
    return std::max(0.0, std::chrono::duration<double>(now - made).count());
  };
  if (store_ && waitingLocked() > static_cast<int64_t>(memory_.size())) {
    // The oldest record of the file still to deliver.
    MaybeError err;
    int64_t after = scanFrom_;
    for (;;) {
      std::vector<KeptRecord> page = store_->peekOldest(64, after, &err);
      if (err || page.empty()) break;
      for (KeptRecord& r : page) {
        after = r.seq;
        if (handled(r.seq)) continue;
        madeAt_.erase(madeAt_.begin(), madeAt_.lower_bound(r.seq));  // gone since
        return age(madeAtLocked(r.seq, r.doc));
      }
    }
  }
  if (!memory_.empty()) return age(memory_.front().madeAt);
  return std::nullopt;
}

bool Outbox::handled(int64_t seq) const {
  return toRemove_.count(seq) > 0 ||
         std::any_of(toSetAside_.begin(), toSetAside_.end(),
                     [&](const PendingAside& p) { return p.seq == seq; });
}

std::vector<KeptRecord> Outbox::nextFileBatch(MaybeError* error, bool* damaged) {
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
    if (*error || page.empty()) return out;
    for (KeptRecord& r : page) {
      after = r.seq;
      if (handled(r.seq)) {
        if (inPrefix) scanFrom_ = r.seq;
        continue;
      }
      inPrefix = false;
      const int64_t size = static_cast<int64_t>(r.doc.size());
      if (!out.empty() && (out.size() >= options_.batchRecords || bytes + size > options_.batchBytes)) {
        return out;
      }
      bytes += size;
      out.push_back(std::move(r));
    }
  }
}

void Outbox::deliveryLoop() {
  setThreadName("outbox");
  yieldToTheLoop();
  std::unique_lock<std::mutex> lk(mu_);
  std::vector<std::string> lines;  // printed with mu_ released
  auto flush = [&] {
    lk.unlock();
    printAll(&lines);
    lk.lock();
  };
  auto pause = [&] { return cv_.wait_for(lk, options_.retryPause, [&] { return stopping_; }); };
  int64_t delivered = 0, asideInRound = 0;
  bool inRound = false;
  for (;;) {
    const bool work = cv_.wait_for(lk, options_.rescanInterval,
                                   [&] { return stopping_ || waitingLocked() > 0; });
    if (stopping_) return;
    if (!work) {
      // Idle: the file may have been given records by another program, may
      // open again, or may take the set-aside records held in memory.
      reopenIfDue(&lines);
      lookForChangesLocked();
      retryFileWork(&lines);
      spillMemory(&lines);
      flush();
      continue;
    }
    // A round that starts with a record just kept: the server failed it a
    // moment ago, so the first attempt waits the pause too.
    if (!inRound && keptSinceAttempt_) {
      if (pause()) return;
    }
    if (!inRound) {
      inRound = true;
      delivered = asideInRound = 0;
      lines.push_back("Outbox delivering " + std::to_string(waitingLocked()) + " kept records");
    }
    keptSinceAttempt_ = false;
    reopenIfDue(&lines);
    retryFileWork(&lines);
    spillMemory(&lines);
    correctStampsLocked(&lines);

    // The batch: the oldest records of the file (one at a time while some
    // handled ones still wait for the file to be updated), else the oldest
    // in memory.
    MaybeError err;
    bool damaged = false;
    std::vector<KeptRecord> recs;
    if (store_) recs = nextFileBatch(&err, &damaged);
    if (err) {
      lines.push_back(err->message);
      if (damaged) {
        // A page went bad under way: salvage what is left, then go on.
        store_.reset();
        openStore(&lines);
        if (!store_) lines.back() = "Outbox unavailable: " + lines.back();
      }
    }
    std::vector<std::vector<uint8_t>> docs;
    uint64_t serial = 0;
    if (!recs.empty()) {
      for (KeptRecord& r : recs) docs.push_back(std::move(r.doc));
    } else if (!memory_.empty() && (!err || !store_)) {
      docs.push_back(memory_.front().doc);
      serial = memory_.front().serial;
      sendingFromMemory_ = true;
    }
    flush();
    if (docs.empty()) {
      if (!err) lookForChangesLocked();  // counts went stale: look again
      if (err && pause()) return;
      continue;
    }
    const bool stepKnown = clockStep().has_value();
    if (options_.awaitClock && !stepKnown && holdsUnsetStamps(recs, serial) &&
        !unsetStampsMayGo()) {
      // Stamped with the clock unset while a time source may still answer:
      // the clock set-up runs first, if the server answers at all; then the
      // batch is taken again, with its true time.
      lk.unlock();
      const bool answered = options_.awaitClock();
      lk.lock();
      sendingFromMemory_ = false;
      if (stopping_) return;
      if (!answered || (!clockStep() && !unsetStampsMayGo())) {
        if (pause()) return;
      }
      continue;
    }
    if (stepKnown && serial == 0) {
      // Records the file could not rewrite get their true time as they go.
      const ClockStep step = *clockStep();
      for (size_t i = 0; i < recs.size(); ++i) {
        auto it = unsetClock_.find(recs[i].seq);
        if (it == unsetClock_.end() || it->second.rewritten) continue;
        overwriteTimestamp(&docs[i],
                           trueStampMillis(step, it->second.madeAt, it->second.zoneOffset));
      }
    }
    lk.unlock();
    std::vector<RecordOutcome> reports = send_(docs);
    lk.lock();
    sendingFromMemory_ = false;
    reports.resize(docs.size());  // a short answer: the rest were not tried
    giveUpOnTheOld(recs, docs, serial, &reports);
    bool failed = false;
    if (serial != 0) {
      settleMemoryRecord(serial, reports.front(), &delivered, &asideInRound, &lines);
      failed = reports.front().result == Outcome::TryAgain;
    } else {
      failed = settleFileRecords(recs, docs, reports, stepKnown, &delivered, &asideInRound, &lines);
    }
    if (inRound && waitingLocked() == 0) {
      inRound = false;
      std::string done = "Outbox empty: " + std::to_string(delivered) + " kept records delivered";
      if (asideInRound > 0) done += ", " + std::to_string(asideInRound) + " set aside";
      lines.push_back(done);
      // Nothing waits: the log goes back into the main file, and the free
      // pages beyond the reserve go back to the flash.
      if (store_ && store_->count() == 0) store_->compact();
    }
    flush();
    if (!failed) continue;
    if (pause()) return;
  }
}

void Outbox::settleMemoryRecord(uint64_t serial, const RecordOutcome& report, int64_t* delivered,
                                int64_t* asideInRound, std::vector<std::string>* lines) {
  if (report.result == Outcome::TryAgain) return;
  auto it = std::find_if(memory_.begin(), memory_.end(),
                         [&](const MemoryRecord& m) { return m.serial == serial; });
  if (it == memory_.end()) return;
  MemoryRecord m = std::move(*it);
  memoryBytes_ -= static_cast<int64_t>(m.doc.size());
  memory_.erase(it);
  switch (report.result) {
    case Outcome::TryAgain:
      break;
    case Outcome::Unreadable:
      lines->push_back("Outbox dropped an unreadable kept record");
      break;
    case Outcome::Stored:
    case Outcome::StoredBefore:
      ++*delivered;
      if (report.result == Outcome::Stored && m.clockUnset)
        ++(m.corrected ? timeCorrected_ : storedUnsetClock_);
      break;
    case Outcome::Refused: {
      ++*asideInRound;
      m.reason = report.reason;
      m.atSeconds = now();
      AppendResult a = store_ ? store_->appendSetAside(m.doc, m.reason, m.atSeconds)
                              : AppendResult{Error{"no outbox file"}, 0, {}};
      if (a.error) keepInMemory(std::move(m), lines);
      lines->push_back("Record " + report.idText + " set aside in outbox (" +
                       std::to_string(setAsideLocked()) + " set aside): " + report.reason);
      break;
    }
  }
}

bool Outbox::settleFileRecords(const std::vector<KeptRecord>& recs,
                               const std::vector<std::vector<uint8_t>>& docs,
                               const std::vector<RecordOutcome>& reports, bool stepKnown,
                               int64_t* delivered, int64_t* asideInRound,
                               std::vector<std::string>* lines) {
  // Delivered ones leave the file together, in one transaction; refused ones
  // are set aside one by one, in order. A record the file cannot update yet
  // is remembered as handled and not sent again.
  std::vector<int64_t> done;
  bool failed = false;
  for (size_t i = 0; i < recs.size(); ++i) {
    const RecordOutcome& report = reports[i];
    const int64_t seq = recs[i].seq;
    switch (report.result) {
      case Outcome::TryAgain:
        failed = true;
        continue;
      case Outcome::Unreadable:
        lines->push_back("Outbox dropped an unreadable kept record");
        done.push_back(seq);
        break;
      case Outcome::Stored:
      case Outcome::StoredBefore:
        ++*delivered;
        done.push_back(seq);
        if (auto u = unsetClock_.find(seq); u != unsetClock_.end()) {
          // Sent with its true time once the clock was set (rewritten in the
          // file, or as it went).
          const bool corrected = u->second.rewritten || stepKnown;
          if (report.result == Outcome::Stored) ++(corrected ? timeCorrected_ : storedUnsetClock_);
          unsetClock_.erase(u);
        } else if (report.result == Outcome::Stored && i < docs.size() &&
                   madeByAnUnsetClock(docs[i])) {
          ++storedUnsetClock_;  // of an earlier run: its time cannot be known
        }
        break;
      case Outcome::Refused: {
        ++*asideInRound;
        const int64_t at = now();
        if (auto e = store_ ? store_->setAside(seq, report.reason, at) : MaybeError{}) {
          lines->push_back(e->message);
          toSetAside_.push_back({seq, report.reason, at});
        }
        madeAt_.erase(seq);
        unsetClock_.erase(seq);
        lines->push_back("Record " + report.idText + " set aside in outbox (" +
                         std::to_string(setAsideLocked()) + " set aside): " + report.reason);
        continue;
      }
    }
  }
  if (auto e = store_ ? store_->remove(done) : MaybeError{}) {
    lines->push_back(e->message);
    toRemove_.insert(done.begin(), done.end());
  }
  for (int64_t seq : done) madeAt_.erase(seq);
  return failed;
}

}  // namespace qx
