// A one-shot countdown whose expiry is delivered to the thread that waits on it.
//
// Rules the power detection relies on:
//  - An expiry that occurs while no thread waits is held, at most one, and the
//    next wait() takes it at once.
//  - arm() and stop() never withdraw a held expiry; only restart() discards it.
//  - No call blocks for longer than the internal lock is held (wait() aside).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace qx {

class OneShotTimer {
 public:
  using Clock = std::chrono::steady_clock;

  OneShotTimer() = default;
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Starts counting `d` from now, whether the timer was running, stopped or
  // had expired. A held expiry stays held.
  void arm(std::chrono::milliseconds d);

  // Stops counting. An expiry that has already occurred stays held.
  void stop();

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
  // REQUIRES: mu_ held. Turns a passed deadline into a held expiry.
  void collectExpiryLocked(Clock::time_point now);

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> deadline_;
  bool held_ = false;
  bool shutdown_ = false;
};

}  // namespace qx
