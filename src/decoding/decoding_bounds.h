// Limits on what decoding keeps between messages. The station never needs
// them; they keep a misbehaving station from growing memory without end on a
// box that runs for months.
#pragma once

#include <cstddef>

namespace qx {

// The carried-over text of stream clean-up. When appending a chunk would take
// it past this size, the whole carried text is dropped (and the chunk with
// it): the station has not begun a message for that long, so what is carried
// cannot be rejoined into anything useful.
inline constexpr size_t kMaxCarriedTextBytes = 256 * 1024;

// Each joint sample list (tip temperatures of port A, of port B, power). Past
// this count the oldest sample is dropped for each new one.
inline constexpr size_t kMaxJointSamples = 10'000;

}  // namespace qx
