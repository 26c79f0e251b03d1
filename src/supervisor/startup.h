// Program entry: the start-up sequence, then the acquisition loop for ever.
#pragma once

namespace qx {

// The start-up sequence, in order, on the calling (main) thread. No step
// stops it: each prints its own failure and the next step runs.
void startUp();

// startUp(), then the acquisition loop; never returns.
[[noreturn]] void runGateway();

}  // namespace qx
