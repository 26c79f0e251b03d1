#include "common/one_shot_timer.h"

namespace qx {

bool OneShotTimer::collectExpiryLocked(Clock::time_point now) {
  if (deadline_ && now >= *deadline_) {
    deadline_.reset();
    held_ = true;
    return true;
  }
  return false;
}

void OneShotTimer::wakeForEarlierDeadlineLocked() {
  if (sleepers_ == 0 || !deadline_) return;
  if (!sleeperWakesKnown_ || !sleeperWakes_ || *deadline_ < *sleeperWakes_) cv_.notify_all();
}

void OneShotTimer::arm(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lk(mu_);
  auto now = Clock::now();
  bool collected = collectExpiryLocked(now);
  deadline_ = now + d;
  if (collected && sleepers_ > 0) {
    cv_.notify_all();
  } else {
    wakeForEarlierDeadlineLocked();
  }
}

void OneShotTimer::stop() {
  std::lock_guard<std::mutex> lk(mu_);
  bool collected = collectExpiryLocked(Clock::now());
  deadline_.reset();
  // Without a deadline there is nothing to wake for early: a waiter still
  // sleeping towards the old one wakes then, finds none and sleeps on.
  if (collected && sleepers_ > 0) cv_.notify_all();
}

void OneShotTimer::restart(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lk(mu_);
  held_ = false;
  deadline_ = Clock::now() + d;
  wakeForEarlierDeadlineLocked();
}

bool OneShotTimer::wait() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (shutdown_) return false;
    collectExpiryLocked(Clock::now());
    if (held_) {
      held_ = false;
      return true;
    }
    // A deadline moved later while this waiter slept is found here, when the
    // earlier one passes; the waiter then sleeps on towards the new one.
    sleeperWakesKnown_ = ++sleepers_ == 1;
    sleeperWakes_ = deadline_;
    if (deadline_) {
      cv_.wait_until(lk, *deadline_);
    } else {
      cv_.wait(lk);
    }
    --sleepers_;
  }
}

bool OneShotTimer::expiryHeld() {
  std::lock_guard<std::mutex> lk(mu_);
  collectExpiryLocked(Clock::now());
  return held_;
}

void OneShotTimer::shutdown() {
  std::lock_guard<std::mutex> lk(mu_);
  shutdown_ = true;
  cv_.notify_all();
}

void OneShotTimer::reset() {
  std::lock_guard<std::mutex> lk(mu_);
  deadline_.reset();
  held_ = false;
  shutdown_ = false;
  cv_.notify_all();
}

}  // namespace qx
