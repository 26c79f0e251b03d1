// Power (P02) and idle power (P35), both for the station as a whole.
#pragma once

#include <string_view>

namespace qx {

// Characters 2 to 4, truncated, become Power; Power (new or, for a value
// shorter than 4 characters, the present one) is appended to the power
// samples.
void processP02(std::string_view msgByte);

// Characters 2 to 4, truncated, become the idle power.
void processP35(std::string_view msgByte);

}  // namespace qx
