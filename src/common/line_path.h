#pragma once

// QX_LINE_PATH marks the code that a pass of the station loop runs for a line
// of the station: the bounded read, the hand-off, decoding, the handlers
// of the lines a station streams (tip temperatures, power, idle readings, the
// status word), and the state, timer, queue and status calls they make on the
// way. The handlers of lines that come a few times a joint (its start and
// end, its count, a cartridge's identity) are left out, and so is what runs
// once, such as the making of the runtime.
//
// At line rate a pass comes every millisecond or so, after whatever else the
// box ran in between, so little of that code is still in the caches or the
// TLB when it starts, and every page a pass runs through adds to its cost.
// Marked functions go to the compiler's hot text section, which the linker
// places as one block, instead of lying wherever their files put them.
#define QX_LINE_PATH [[gnu::hot]]
