#include "common/monotonic_clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qx {
namespace {

// The timers and the status board mix its time points with the library's
// steady clock, so it must be that clock: a read lies between two of its reads.
TEST(MonotonicClock, ReadsTheSteadyClock) {
  for (int i = 0; i < 100; ++i) {
    const auto before = std::chrono::steady_clock::now();
    const auto now = MonotonicClock::now();
    const auto after = std::chrono::steady_clock::now();
    ASSERT_LE(before, now);
    ASSERT_LE(now, after);
  }
}

}  // namespace
}  // namespace qx
