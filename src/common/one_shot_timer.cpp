#include "common/one_shot_timer.h"

namespace qx {

void OneShotTimer::collectExpiryLocked(Clock::time_point now) {
  if (deadline_ && now >= *deadline_) {
    deadline_.reset();
    held_ = true;
  }
}

void OneShotTimer::arm(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lk(mu_);
  auto now = Clock::now();
  collectExpiryLocked(now);
  deadline_ = now + d;
  cv_.notify_all();
}

void OneShotTimer::stop() {
  std::lock_guard<std::mutex> lk(mu_);
  collectExpiryLocked(Clock::now());
  deadline_.reset();
  cv_.notify_all();
}

void OneShotTimer::restart(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lk(mu_);
  held_ = false;
  deadline_ = Clock::now() + d;
  cv_.notify_all();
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
    if (deadline_) {
      cv_.wait_until(lk, *deadline_);
    } else {
      cv_.wait(lk);
    }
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
