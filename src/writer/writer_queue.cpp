#include "writer/writer_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "common/clock_step.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/thread_priority.h"
#include "writer/event_store.h"
#include "writer/outbox_send.h"

namespace qx {
namespace {

using Clock = std::chrono::steady_clock;

struct Waiting {
  std::shared_ptr<PendingRecord> record;
  Clock::time_point handedAt;
  bool event = false;  // carries event records
};

struct WriterQueue {
  std::mutex mu;  // guards everything below; never held while a record is stored or kept
  std::condition_variable changed;
  std::deque<Waiting> waiting;
  size_t waitingBytes = 0;
  bool running = false;
  bool stopping = false;
  bool busy = false;  // the writer is storing `inFlight`, taken off `waiting`
  Waiting inFlight;
  bool inFlightKept = false;  // the keeper took it (or the writer handed it over)
  // For the keeper, in the order they are to be kept: records older than
  // inFlight and everything in `waiting`.
  std::vector<KeepEntry> toKeep;
  bool keeping = false;    // the keeper is writing what it took off toKeep
  bool keepNow = false;    // the queue passed its bound: move the event records now
  std::thread writer, keeper;
};

// Never destroyed: the threads run for the life of the process.
WriterQueue& queue() {
  static auto* q = new WriterQueue;
  return *q;
}

void addEntries(std::vector<KeepEntry>* to, const Waiting& w, bool print, bool afterFailure,
                const std::vector<const BuiltRecord*>& recs, bool live = false) {
  for (const BuiltRecord* r : recs) to->push_back({w.record, r, print, afterFailure, live});
}

// Whether an event record taken now must wait behind older ones instead of
// going to the server: some are being kept or wait in the outbox.
bool olderRecordsWait(WriterQueue& q, std::unique_lock<std::mutex>& lk) {
  if (!q.toKeep.empty() || q.keeping) return true;
  lk.unlock();
  const bool holding = outboxHolding();
  lk.lock();
  return holding || !q.toKeep.empty() || q.keeping;
}

// Whether event records must wait in the outbox for the clock: stamped while
// it was unset, and a time source may still give the true time (see
// common/clock_step.h). The outbox delivers them once it is known.
bool waitForTheClock(const std::vector<const BuiltRecord*>& events) {
  if (!outboxInstalled() || unsetStampsMayGo()) return false;
  return std::any_of(events.begin(), events.end(),
                     [](const BuiltRecord* r) { return r->stamp.clockUnset; });
}

void writerLoop() {
  setThreadName("writer");
  yieldToTheLoop();
  WriterQueue& q = queue();
  std::unique_lock<std::mutex> lk(q.mu);
  for (;;) {
    q.changed.wait(lk, [&] { return q.stopping || !q.waiting.empty(); });
    if (q.waiting.empty()) return;  // stopping, and nothing left
    q.inFlight = std::move(q.waiting.front());
    q.waiting.pop_front();
    q.waitingBytes -= q.inFlight.record->bytes();
    q.inFlightKept = false;
    q.busy = true;
    std::shared_ptr<PendingRecord> record = q.inFlight.record;
    const std::vector<const BuiltRecord*> events = record->events();
    if (!events.empty() && (waitForTheClock(events) || olderRecordsWait(q, lk))) {
      // Printed and kept after them, with no cycle.
      lk.unlock();
      for (const BuiltRecord* r : events) printKeptRecord(*r);
      lk.lock();
      if (!q.inFlightKept) {
        addEntries(&q.toKeep, q.inFlight, false, false, events);
      } else {
        // The keeper took it first, as under its own cycle: no cycle stored it.
        lk.unlock();
        liveCycleEnded(events, events);
        lk.lock();
      }
    } else {
      lk.unlock();
      const std::vector<const BuiltRecord*> failed = record->store();
      lk.lock();
      if (q.inFlightKept) {
        // The keeper kept it while the cycle ran: the outbox holds that copy
        // until it learns what the cycle did.
        lk.unlock();
        liveCycleEnded(events, failed);
        lk.lock();
      } else if (!failed.empty()) {
        addEntries(&q.toKeep, q.inFlight, false, true, failed);
      }
    }
    q.inFlight = Waiting{};
    q.busy = false;
    q.changed.notify_all();
    lk.unlock();
    record.reset();  // freed outside the lock
    lk.lock();
  }
}

// When the oldest event record neither stored nor kept is due on flash
// (none without an outbox to keep it in).
std::optional<Clock::time_point> nextDue(const WriterQueue& q) {
  if (!outboxInstalled()) return std::nullopt;
  if (q.busy && q.inFlight.event && !q.inFlightKept) return q.inFlight.handedAt + settings().durableAfter;
  for (const Waiting& w : q.waiting) {
    if (w.event) return w.handedAt + settings().durableAfter;
  }
  return std::nullopt;
}

void keeperLoop() {
  setThreadName("keeper");
  yieldToTheLoop();
  WriterQueue& q = queue();
  std::unique_lock<std::mutex> lk(q.mu);
  for (;;) {
    const auto due = nextDue(q);
    const bool work = !q.toKeep.empty() || q.keepNow || (due && *due <= Clock::now());
    if (!work) {
      if (q.stopping && q.waiting.empty() && !q.busy) return;
      if (due) {
        q.changed.wait_until(lk, *due);
      } else {
        q.changed.wait(lk);
      }
      continue;
    }
    std::vector<KeepEntry> batch = std::move(q.toKeep);
    q.toKeep.clear();
    const bool isDue = q.keepNow || (due && *due <= Clock::now());
    if ((isDue || !batch.empty()) && outboxInstalled()) {
      // The record under way (its cycle goes on: a store then makes the kept
      // copy one that was stored before; while older ones are kept it is
      // one taken without a cycle) and every event record behind it, in
      // their order; system records stay for the writer.
      if (q.busy && q.inFlight.event && !q.inFlightKept) {
        q.inFlightKept = true;
        addEntries(&batch, q.inFlight, false, false, q.inFlight.record->events(), true);
      }
      for (auto it = q.waiting.begin(); it != q.waiting.end();) {
        if (!it->event) {
          ++it;
          continue;
        }
        addEntries(&batch, *it, true, false, it->record->events());
        q.waitingBytes -= it->record->bytes();
        it = q.waiting.erase(it);
      }
    }
    q.keepNow = false;
    q.keeping = true;
    lk.unlock();
    keepBuiltRecords(batch);
    batch.clear();  // the records go (outside the lock)
    lk.lock();
    q.keeping = false;
    q.changed.notify_all();
  }
}

}  // namespace

void handToWriter(std::unique_ptr<PendingRecord> record) {
  WriterQueue& q = queue();
  const bool event = !record->events().empty();
  {
    std::lock_guard<std::mutex> lk(q.mu);
    if (q.running) {
      const size_t size = record->bytes();
      const bool fits = q.waiting.size() < settings().writerQueueRecords &&
                        q.waitingBytes + size <= settings().writerQueueBytes;
      if (fits || event) {
        // Past the bound an event record is queued all the same, and the
        // keeper moves the queued event records to the outbox now.
        if (!fits) q.keepNow = true;
        q.waiting.push_back({std::move(record), Clock::now(), event});
        q.waitingBytes += size;
        q.changed.notify_all();
        return;
      }
    }
  }
  if (q.running) {
    record->overflow();  // a system record past the bound: outside the lock, it prints
    return;
  }
  // No writer thread: stored, or kept, here and now, as the writer would.
  const Waiting w{std::shared_ptr<PendingRecord>(std::move(record)), Clock::now(), event};
  std::vector<KeepEntry> keep;
  const std::vector<const BuiltRecord*> events = w.record->events();
  if (!events.empty() && outboxHolding()) {
    for (const BuiltRecord* r : events) printKeptRecord(*r);
    addEntries(&keep, w, false, false, events);
  } else {
    addEntries(&keep, w, false, true, w.record->store());
  }
  keepBuiltRecords(keep);
}

void startWriterThread() {
  WriterQueue& q = queue();
  std::lock_guard<std::mutex> lk(q.mu);
  if (q.running) return;
  q.running = true;
  q.stopping = false;
  q.writer = std::thread(writerLoop);
  q.keeper = std::thread(keeperLoop);
}

void waitForWriterIdle() {
  WriterQueue& q = queue();
  std::unique_lock<std::mutex> lk(q.mu);
  q.changed.wait(lk, [&] {
    return !q.running || (q.waiting.empty() && !q.busy && q.toKeep.empty() && !q.keeping);
  });
}

void stopWriterThreadForTest() {
  WriterQueue& q = queue();
  std::thread writer, keeper;
  {
    std::lock_guard<std::mutex> lk(q.mu);
    if (!q.running) return;
    q.stopping = true;
    q.changed.notify_all();
    writer = std::move(q.writer);
    keeper = std::move(q.keeper);
  }
  writer.join();
  {
    std::lock_guard<std::mutex> lk(q.mu);
    q.changed.notify_all();  // the keeper ends once the writer has
  }
  keeper.join();
  std::lock_guard<std::mutex> lk(q.mu);
  q.running = false;
  q.stopping = false;
  q.changed.notify_all();
}

}  // namespace qx
