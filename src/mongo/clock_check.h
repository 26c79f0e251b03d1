// Step 1 of a connection cycle: while the system date is not yet set, the
// clock check asks the clock thread for a run of the clock set-up (the
// runtime's clockSetupRequest), and never waits for it.
#pragma once

namespace qx {

// Raises runtime().clockSetupRequest when systemTimeSet is false (read under
// the state lock). Never waits.
void clockCheck();

}  // namespace qx
