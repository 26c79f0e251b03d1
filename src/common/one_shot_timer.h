// A one-shot countdown whose expiry is delivered to the thread that waits on it.
//
// Rules the power detection relies on:
//  - An expiry that occurs while no thread waits is held, at most one, and the
//    next wait() takes it at once.
//  - arm() and stop() never withdraw a held expiry; only restart() discards it.
//  - No call blocks for longer than the internal lock is held (wait() aside).
//
// The countdown is the waiter's own sleep: wait() sleeps until the deadline it
// saw and then looks again. arm(), stop() and restart() therefore wake the
// waiter only when it would otherwise sleep past the new deadline or miss an
// expiry they collected; the acquisition loop arms and stops timer1 on every
// read, and those calls must not cost a thread switch each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/line_path.h"
#include "common/monotonic_clock.h"

namespace qx {

class OneShotTimer {
 public:
  using Clock = MonotonicClock;

  OneShotTimer() = default;
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Starts counting `d` from now, whether the timer was running, stopped or
  // had expired. A held expiry stays held.
  QX_LINE_PATH void arm(std::chrono::milliseconds d);

  // Stops counting. An expiry that has already occurred stays held.
  QX_LINE_PATH void stop();

  // The heartbeat restart: stop, discard an expiry not yet taken by a waiter,
  // arm for `d`. Never waits for the thread that serves the timer.
  void restart(std::chrono::milliseconds d);

  // Blocks until an expiry is available and takes it. Returns false only
  // after shutdown().
  bool wait();

  // True when an expiry has occurred and no wait() has taken it yet.
  bool expiryHeld();

  // Ends every present and future wait() with false. Used by tests to let the
  // threads that serve a timer end; the running system never calls it.
  void shutdown();

  // Tests only: stopped, nothing held, not shut down.
  void reset();

 private:
  // REQUIRES: mu_ held. Turns a passed deadline into a held expiry; true when
  // it did.
  QX_LINE_PATH bool collectExpiryLocked(Clock::time_point now);

  // REQUIRES: mu_ held. Wakes the waiters when `deadline_` (just changed) comes
  // before the time the sleeping waiter wakes by itself. Once two waiters have
  // slept at the same time their wake times are not known any more, and every
  // change wakes all until none sleeps.
  QX_LINE_PATH void wakeForEarlierDeadlineLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> deadline_;
  bool held_ = false;
  bool shutdown_ = false;
  int sleepers_ = 0;  // wait() calls blocked on cv_
  // While known: when the one sleeping waiter wakes by itself (none: only a
  // notify wakes it).
  bool sleeperWakesKnown_ = false;
  std::optional<Clock::time_point> sleeperWakes_;
};

}  // namespace qx
