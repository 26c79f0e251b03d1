// Names of the Linux key codes as the barcode scanner's codes spell them.
#pragma once

#include <cstdint>
#include <string_view>

namespace qx {

// Returns the name of key code `code`: upper-case letters, digits and
// punctuation as typed, and names of their own for the other keys (for
// example "ENTER", "L_SHIFT", "R_ENTER"). Codes without a name give "".
std::string_view keyName(uint16_t code);

}  // namespace qx
