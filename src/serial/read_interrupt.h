// A time limit for a blocking read: a kernel timer that sends the reading
// thread a signal, whose handler does nothing, so that the read returns
// with what it holds (EINTR when nothing). The signal is installed without
// SA_RESTART and goes to that thread alone. The station loop's other
// blocking calls retry on EINTR (the port's writes, the pauses of
// std::this_thread) or are not interrupted (file reads, mutexes); a
// watchdog ping it lands in is lost, and the next one follows a quarter
// period later.
#pragma once

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <optional>

#include "common/line_path.h"
#include "common/monotonic_clock.h"

namespace qx::serial {

class ReadInterrupt {
 public:
  using Clock = MonotonicClock;

  ReadInterrupt() = default;
  ~ReadInterrupt() { release(); }
  ReadInterrupt(const ReadInterrupt&) = delete;
  ReadInterrupt& operator=(const ReadInterrupt&) = delete;

  // Makes sure the calling thread is interrupted at `by` at the latest, and
  // then every `every` until set again. A timer already set for a time still
  // to come no later than `by` is left as it is: at line rate a read ends
  // long before its limit, and setting a kernel timer for every read would
  // be work spent for nothing; the read that the earlier time interrupts
  // sets it again. The repeats catch the one case no check can: the timer
  // firing after it was looked at and before the read began, whose signal
  // then interrupts nothing. False when no timer can be had for this thread.
  // `now` is the caller's reading of the clock.
  QX_LINE_PATH bool interruptBy(Clock::time_point now, Clock::time_point by, Clock::duration every);

  // Deletes the timer (a signal already sent may still arrive: it ends one
  // blocking call early, which the caller takes as it takes any other).
  void release();

 private:
  bool make();

  timer_t id_{};
  bool made_ = false;
  bool failed_ = false;
  pthread_t owner_{};
  std::optional<Clock::time_point> setFor_;  // when it first fires; none: not set
};

}  // namespace qx::serial
