/*
 * Gathers figures from several threads and hands the reader one merged copy. Most noters write
 * into s_ under the mutex, while the per-read byte figures go to two atomics. News that calls for
 * a write at once also bumps changes_, which waitForChange compares with the count its caller last
 * saw. A snapshot joins s_, the atomics, the provider's figures and the log's drop count.
 */
#include "status/status_board.h"

#include <utility>

#include "common/log.h"
#include "common/monotonic_clock.h"

namespace qx {

const char* clockSourceName(ClockSource s) {
  switch (s) {
    case ClockSource::Ntp:
      return "ntp";
    case ClockSource::Server:
      return "server";
    // Leaves the switch so that a value outside the enumerators also yields "unset".
    case ClockSource::Unset:
      break;
  }
  return "unset";
}

const char* statusVersion() { return QX_VERSION; }

StatusBoard::StatusBoard() {
  s_.version = statusVersion();
  s_.startedAt = std::chrono::system_clock::now();
}

void StatusBoard::changed() {
  ++changes_;
  cv_.notify_all();
}

void StatusBoard::noteLink(bool up, const std::string& port) {
  std::lock_guard<std::mutex> lk(mu_);
  // Repeating the same link state and port wakes nobody; a new port name alone does.
  const bool isChange = up != s_.linkUp || port != s_.port;
  s_.linkUp = up;
  s_.port = port;
  if (isChange) changed();
}

void StatusBoard::noteStationBytes(size_t n) {
  const auto now = MonotonicClock::now();
  // Relaxed order is enough since no other data is published through these two, though a reader
  // may see one updated before the other.
  bytesRead_.fetch_add(n, std::memory_order_relaxed);
  lastByteTicks_.store(static_cast<int64_t>(now.time_since_epoch().count()),
                       std::memory_order_relaxed);
}

void StatusBoard::noteJointsDecoded(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  s_.jointsDecoded += static_cast<uint64_t>(n);
}

void StatusBoard::noteJointDroppedAtLinkLoss() {
  std::lock_guard<std::mutex> lk(mu_);
  ++s_.jointsDroppedLinkLoss;
}

void StatusBoard::noteStoredWithUnsetClock() {
  std::lock_guard<std::mutex> lk(mu_);
  ++s_.storedWithUnsetClock;
}

void StatusBoard::noteTimeCorrected() {
  std::lock_guard<std::mutex> lk(mu_);
  ++s_.timeCorrected;
}

void StatusBoard::noteDatabaseCycle(const std::string& collection, bool answered, int64_t stored,
                                    const std::optional<std::string>& error) {
  const SysTime now = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lk(mu_);
  if (stored > 0) s_.storedByCollection[collection] += static_cast<uint64_t>(stored);
  if (answered) s_.databaseLastAnswerAt = now;
  if (error) {
    s_.databaseLastError = *error;
    s_.databaseLastErrorAt = now;
  }
  // Before the first cycle databaseAnswered is empty and differs from both true and false, so that
  // cycle counts as a change even when it failed.
  const bool isChange = s_.databaseAnswered != answered;
  s_.databaseAnswered = answered;
  if (isChange) changed();
}

void StatusBoard::noteClockSet(ClockSource source) {
  const SysTime now = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lk(mu_);
  s_.clockSource = source;
  s_.clockSetAt = now;
  changed();
}

void StatusBoard::noteClockFailure(const std::string& reason) {
  const SysTime now = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lk(mu_);
  s_.clockLastError = reason;
  s_.clockLastErrorAt = now;
  ++s_.clockSetFailures;
  changed();
}

void StatusBoard::declareCollection(const std::string& collection) {
  std::lock_guard<std::mutex> lk(mu_);
  // An existing count is left alone, so declaring a collection after records were stored loses
  // nothing.
  s_.storedByCollection.try_emplace(collection, 0);
}

void StatusBoard::setOutboxProvider(OutboxFiguresProvider provider) {
  std::lock_guard<std::mutex> lk(mu_);
  provider_ = std::move(provider);
}

StatusSnapshot StatusBoard::snapshot() {
  OutboxFiguresProvider provider;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Copied here and called after the lock is released, so a slow provider does not hold up the
    // noting threads.
    provider = provider_;
  }
  OutboxFigures box;
  if (provider) box = provider();

  StatusSnapshot out;
  {
    std::lock_guard<std::mutex> lk(mu_);
    out = s_;
  }
  out.bytesRead = bytesRead_.load(std::memory_order_relaxed);
  const int64_t lastByte = lastByteTicks_.load(std::memory_order_relaxed);
  out.takenAt = std::chrono::system_clock::now();
  if (lastByte != kNoByte) {
    // Rebuilds the time from its bare tick count, which requires the noting clock to share
    // steady_clock's epoch and tick length.
    const std::chrono::steady_clock::time_point at{std::chrono::steady_clock::duration(lastByte)};
    out.secondsSinceLastByte =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count();
  }
  out.outbox = box;
  // Live and outbox deliveries are counted apart and summed only in the copy: 2 in s_ and 3 in box
  // show as 5, and s_ stays at 2.
  out.storedWithUnsetClock += static_cast<uint64_t>(box.storedWithUnsetClock);
  out.timeCorrected += static_cast<uint64_t>(box.timeCorrected);
  out.logLinesDropped = logLinesDropped();
  if (box.waiting > 0) out.oldestWaitingSeconds = box.oldestAgeSeconds;
  return out;
}

uint64_t StatusBoard::changes() {
  std::lock_guard<std::mutex> lk(mu_);
  return changes_;
}

uint64_t StatusBoard::waitForChange(uint64_t seen, Millis timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // A change made between the caller's last look and this wait already satisfies the predicate, so
  // it is not missed. Several changes merge into one wake: with seen 4 and changes_ 6 it returns
  // 6.
  cv_.wait_for(lk, timeout, [&] { return stopping_ || changes_ != seen; });
  return changes_;
}

void StatusBoard::stop() {
  std::lock_guard<std::mutex> lk(mu_);
  // Set under the mutex so that a waiter cannot test the predicate, miss the notification and then
  // sleep until its timeout.
  stopping_ = true;
  cv_.notify_all();
}

bool StatusBoard::stopping() {
  std::lock_guard<std::mutex> lk(mu_);
  return stopping_;
}

void StatusBoard::resetForTest() {
  std::lock_guard<std::mutex> lk(mu_);
  s_ = StatusSnapshot{};
  s_.version = statusVersion();
  s_.startedAt = std::chrono::system_clock::now();
  lastByteTicks_.store(kNoByte);
  bytesRead_.store(0);
  provider_ = nullptr;
  changes_ = 0;
  stopping_ = false;
}

StatusBoard& statusBoard() {
  static StatusBoard board;
  return board;
}

}  // namespace qx
