// Scheduling of the box's background threads.
#pragma once

namespace qx {

// Lowers the calling thread's scheduling priority (nice +5 for that thread
// alone), so that on a busy box the acquisition loop, which must read the
// station's line at all times, runs first. A failure changes nothing.
void yieldToTheLoop();

}  // namespace qx
