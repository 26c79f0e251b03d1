// Power (P02) and idle power (P35), both for the station as a whole.
#pragma once

#include <string_view>

#include "common/line_path.h"

namespace qx {

// Characters 2 to 4, truncated, become Power; Power (new or, for a value
// shorter than 4 characters, the present one) is appended to the power
// samples.
QX_LINE_PATH void processP02(std::string_view msgByte);

// Characters 2 to 4, truncated, become the idle power.
QX_LINE_PATH void processP35(std::string_view msgByte);

}  // namespace qx
