/*
 * Feeds a rate gate made-up ask times instead of sleeping, and checks which asks it lets through.
 */
#include "common/interval_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace qx {
namespace {

using namespace std::chrono_literals;

// Asks at the given offsets from a start, with a 1-s interval: which pass.
TEST(IntervalGate, LetsTheFirstAskThroughThenOnePerInterval) {
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> asks;
    std::vector<bool> due;
  };
  // The boundary is inclusive: after the pass at 1500 ms, an ask at 2400 is 900 ms later and held
  // back, while one at 2500 is exactly 1000 ms later and passes.
  const std::vector<Case> cases = {
      {"first ask", {0ms}, {true}},
      {"passes every 2 ms", {0ms, 2ms, 4ms, 998ms, 1000ms, 1002ms}, {true, false, false, false, true, false}},
      {"the interval counts from the last one let through",
       {0ms, 1500ms, 2400ms, 2500ms},
       {true, true, false, true}},
      {"passes a second apart (port missing) are all let through",
       {0ms, 1001ms, 2002ms, 3003ms},
       {true, true, true, true}},
  };
  for (const Case& c : cases) {
    // A new gate per case, as it remembers its last pass.
    IntervalGate gate;
    const auto start = IntervalGate::Clock::now();
    for (size_t i = 0; i < c.asks.size(); ++i) {
      EXPECT_EQ(gate.due(start + c.asks[i], 1000ms), c.due[i]) << c.what << ", ask " << i;
    }
  }
}

}  // namespace
}  // namespace qx
