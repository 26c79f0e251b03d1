// Limits on what decoding keeps between messages. The station never needs
// them; they keep a misbehaving station from growing memory without end on a
// box that runs for months.
#pragma once

#include <cstddef>
#include <string_view>

namespace qx {

// The carried-over text of stream clean-up. When appending a chunk would take
// it past this size, the whole carried text is dropped (and the chunk with
// it): the station has not begun a message for that long, so what is carried
// cannot be rejoined into anything useful.
inline constexpr size_t kMaxCarriedTextBytes = 256 * 1024;

// Each value text decoding keeps from one message: a tip temperature (and so
// each tip-temperature sample) and a joint count. A longer value is cut to
// its first bytes. The station's values are a few characters; this leaves room
// to spare and still fits a text's own storage, so a full sample list takes no
// further allocations. Identities (12 or 8 characters) and status values (10)
// have fixed widths of their own; the other values are numbers decoding writes
// itself.
inline constexpr size_t kMaxStationValueBytes = 15;

// `value` as decoding keeps it: at most kMaxStationValueBytes.
inline std::string_view keptValue(std::string_view value) {
  return value.substr(0, kMaxStationValueBytes);
}

// Each joint sample list (tip temperatures of port A, of port B, power). Past
// this count the oldest sample is dropped for each new one.
inline constexpr size_t kMaxJointSamples = 10'000;

}  // namespace qx
