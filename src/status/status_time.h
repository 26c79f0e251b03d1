// Instants as the status files write them.
#pragma once

#include <optional>
#include <string>

#include "status/status_board.h"

namespace qx {

// "YYYY-MM-DDThh:mm:ssZ" (UTC, whole seconds, rounded toward the past).
std::string isoUtc(SysTime t);
// The instant of such a text; nullopt when it is not one.
std::optional<SysTime> parseIsoUtc(const std::string& text);
// Seconds since 1970-01-01 UTC.
double unixSeconds(SysTime t);

}  // namespace qx
