// A minimal SNTP version 4 client (one query, unicast, client mode).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace qx {

struct SntpResult {
  // The box's clock reading at the end of the query plus the measured offset
  // to the server's clock. Meaningful only without error.
  std::chrono::system_clock::time_point time{};
  MaybeError error;
};

// Sends one request to `host`:`port` (the first address the name resolves to)
// and waits for one reply until `deadline` has passed since the call. The
// reply is accepted only when it is a server-mode reply to this very request
// (its originate timestamp echoes the random value sent), its stratum and
// transmit timestamp are non-zero, and its leap indicator is not "alarm".
// Anything else, or silence, is an error. `deadline` bounds the whole query,
// the name look-up included.
SntpResult querySntp(const std::string& host, uint16_t port, std::chrono::milliseconds deadline);

// The instant an NTP timestamp (32.32 fixed point seconds) stands for. Its
// seconds count wraps every 2^32 s (era 0 began 1900-01-01, era 1 begins
// 2036-02-07 06:28:16 UTC), so it is read as the one instant of the 136
// years from 2020-01-01 UTC on that it can mean: correct until 2156 whatever
// the box's own clock shows, even 1970 after a start without a clock.
std::chrono::system_clock::time_point fromNtpTimestamp(uint64_t ntp);

}  // namespace qx
