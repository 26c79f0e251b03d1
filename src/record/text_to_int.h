// The text-to-integer rule for the integer fields of stored records.
#pragma once

#include <cstdint>
#include <string_view>

namespace qx {

// Reads `text` as a decimal integer with an optional leading "+" or "-" and at
// least one digit, nothing else (no blanks, no decimal point). Any other text
// ("", "NONE", "12 ", "1.5") gives 0. A value outside the 32-bit signed range
// gives the nearest limit.
int32_t textToInt32(std::string_view text);

}  // namespace qx
