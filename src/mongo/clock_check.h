// Step 1 of every connection cycle: when the system date is not yet set, the
// clock check runs what start-up bound here. The clock subsystem sits above
// the database code (it asks the server for its time), so it is bound at
// start-up rather than called directly; the gateway binds the request to its
// clock thread, which never makes the cycle wait.
#pragma once

#include <functional>

namespace qx {

// REQUIRES: set at start-up before any thread that writes records runs.
void setClockSetup(std::function<void()> clockSetup);

// Runs what is bound when systemTimeSet is false (read under the state lock,
// not held while the bound function runs). Unbound: does nothing.
void clockCheck();

}  // namespace qx
