// Step 1 of every connection cycle: when the system date is not yet set, run
// the clock set-up to its end first. The clock subsystem sits above the
// database code (it asks the server for its time), so the set-up is bound
// here at start-up rather than called directly.
#pragma once

#include <functional>

namespace qx {

// REQUIRES: set at start-up before any thread that writes records runs.
void setClockSetup(std::function<void()> clockSetup);

// Runs the bound clock set-up when systemTimeSet is false (read under the
// state lock, not held while the set-up runs). Unbound: does nothing.
void clockCheck();

}  // namespace qx
