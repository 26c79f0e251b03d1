// The monotonic clock, read in place. It is the clock behind
// std::chrono::steady_clock (CLOCK_MONOTONIC) with the same time points, so
// the two mix freely; the library's now() is a call into the C++ runtime,
// one more page for every pass of the station loop that reads the time.
#pragma once

#include <time.h>

#include <chrono>

namespace qx {

struct MonotonicClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return time_point(std::chrono::duration_cast<duration>(std::chrono::seconds(ts.tv_sec) +
                                                           std::chrono::nanoseconds(ts.tv_nsec)));
  }
};

}  // namespace qx
