// Keeping the process's resident memory small on a box with little RAM.
#pragma once

namespace qx {

// Called first thing in main, before any thread starts: one malloc arena for
// all threads. The timer threads allocate seldom and briefly (a record now and
// then), and an arena of their own each would stay resident for ever.
void limitResidentMemory();

}  // namespace qx
