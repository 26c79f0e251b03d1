// Lets a periodic step run at most once per interval while it is asked for
// more often: the first ask is let through, and after that an ask only when
// the interval has passed since the last one let through. Used by one thread.
#pragma once

#include <chrono>
#include <optional>

#include "common/monotonic_clock.h"

namespace qx {

class IntervalGate {
 public:
  using Clock = MonotonicClock;

  // True when the step is due at `now`; the interval then counts from `now`.
  bool due(Clock::time_point now, std::chrono::milliseconds interval) {
    if (last_ && now - *last_ < interval) return false;
    last_ = now;
    return true;
  }

 private:
  std::optional<Clock::time_point> last_;
};

}  // namespace qx
