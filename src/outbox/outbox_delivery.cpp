#include "outbox/outbox_delivery.h"

#include <utility>

#include "common/clock_step.h"
#include "common/log.h"
#include "common/thread_priority.h"
#include "outbox/outbox.h"

namespace qx {

OutboxDelivery::OutboxDelivery(Outbox& box, std::mutex& mu, SendKept send,
                               const OutboxOptions& options)
    : box_(box), mu_(mu), send_(std::move(send)), retryPause_(options.retryPause),
      rescanInterval_(options.rescanInterval), awaitClock_(options.awaitClock) {}

OutboxDelivery::~OutboxDelivery() { stop(); }

void OutboxDelivery::start() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void OutboxDelivery::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void OutboxDelivery::run() {
  setThreadName("outbox");
  yieldToTheLoop();
  Lock lk(mu_);
  for (;;) {
    const bool work = waitForWork(lk);
    if (stopping_) return;
    if (!work) {
      lookAround(lk);
      continue;
    }
    if (!beginRound(lk)) return;
    OutboxBatch batch = takeNextBatch(lk);
    if (batch.docs.empty()) {
      if (!batch.fileFailed) box_.lookForChangesLocked();  // counts went stale: look again
      if (batch.fileFailed && pause(lk)) return;
      continue;
    }
    if (!box_.readyToSendLocked(&batch)) {
      if (!awaitClock(lk)) return;
      continue;
    }
    if (box_.awaitsLiveCycleLocked(batch)) {
      if (!awaitLiveCycle(lk, batch)) return;
      continue;
    }
    std::vector<RecordOutcome> reports = send(lk, batch);
    const bool tryAgain = settle(batch, std::move(reports));
    flush(lk);
    if (tryAgain && pause(lk)) return;
  }
}

bool OutboxDelivery::waitForWork(Lock& lk) {
  return cv_.wait_for(lk, rescanInterval_, [&] { return stopping_ || box_.waitingLocked() > 0; });
}

bool OutboxDelivery::pause(Lock& lk) {
  return cv_.wait_for(lk, retryPause_, [&] { return stopping_; });
}

void OutboxDelivery::flush(Lock& lk) {
  lk.unlock();
  Outbox::printLines(&lines_);
  lk.lock();
}

void OutboxDelivery::lookAround(Lock& lk) {
  box_.lookForChangesLocked();
  box_.tidyLocked(&lines_);
  flush(lk);
}

bool OutboxDelivery::beginRound(Lock& lk) {
  // A round that starts with a record just kept: the server failed it a
  // moment ago, so the first attempt waits the pause too.
  if (!inRound_ && keptAfterFailure_ && pause(lk)) return false;
  if (!inRound_) {
    inRound_ = true;
    delivered_ = setAside_ = 0;
    lines_.push_back("Outbox delivering " + std::to_string(box_.waitingLocked()) + " kept records");
  }
  keptAfterFailure_ = false;
  return true;
}

OutboxBatch OutboxDelivery::takeNextBatch(Lock& lk) {
  box_.tidyLocked(&lines_);
  box_.correctStampsLocked(&lines_);
  OutboxBatch batch = box_.takeBatchLocked(&lines_);
  flush(lk);
  return batch;
}

bool OutboxDelivery::awaitClock(Lock& lk) {
  // Stamped with the clock unset while a time source may still answer: the
  // clock set-up runs first, if the server answers at all; then the batch is
  // taken again, with its true time.
  lk.unlock();
  const bool answered = awaitClock_();
  lk.lock();
  box_.putBackLocked();
  if (stopping_) return false;
  if (!answered || (!clockStep() && !unsetStampsMayGo())) return !pause(lk);
  return true;
}

bool OutboxDelivery::awaitLiveCycle(Lock& lk, const OutboxBatch& batch) {
  // A record kept while the writer's own cycle of it runs: sent only once
  // that cycle has failed it (its outcome is known within the cycle's
  // deadline), so the two copies do not meet at the server (unless the
  // cycle's answer was lost: the copy is then a duplicate key on "_id",
  // stored before) and the batch keeps its order; then the batch is taken
  // again.
  box_.putBackLocked();
  cv_.wait_for(lk, retryPause_, [&] { return stopping_ || !box_.awaitsLiveCycleLocked(batch); });
  return !stopping_;
}

std::vector<RecordOutcome> OutboxDelivery::send(Lock& lk, const OutboxBatch& batch) {
  // The records the writer's own cycle stored are stored before: not sent.
  const std::vector<bool> storedLive = box_.takeStoredLiveLocked(batch);
  std::vector<std::vector<uint8_t>> docs;
  for (size_t i = 0; i < batch.docs.size(); ++i) {
    if (!storedLive[i]) docs.push_back(batch.docs[i]);
  }
  if (docs.size() == batch.docs.size()) {
    lk.unlock();
    std::vector<RecordOutcome> reports = send_(batch.docs);
    lk.lock();
    return reports;
  }
  std::vector<RecordOutcome> sent;
  if (!docs.empty()) {
    lk.unlock();
    sent = send_(docs);
    lk.lock();
  }
  std::vector<RecordOutcome> reports(batch.docs.size());
  for (size_t i = 0, k = 0; i < batch.docs.size(); ++i) {
    if (storedLive[i]) {
      reports[i].result = Outcome::StoredBefore;
    } else if (k < sent.size()) {
      reports[i] = std::move(sent[k++]);
    } else {
      ++k;  // a short answer: not tried
    }
  }
  return reports;
}

bool OutboxDelivery::settle(const OutboxBatch& batch, std::vector<RecordOutcome> reports) {
  const SettledBatch s = box_.settleLocked(batch, std::move(reports), &lines_);
  delivered_ += s.delivered;
  setAside_ += s.setAside;
  if (inRound_ && box_.waitingLocked() == 0) {
    inRound_ = false;
    std::string done = "Outbox empty: " + std::to_string(delivered_) + " kept records delivered";
    if (setAside_ > 0) done += ", " + std::to_string(setAside_) + " set aside";
    lines_.push_back(done);
    box_.compactIfEmptyLocked();
  }
  return s.tryAgain;
}

}  // namespace qx
