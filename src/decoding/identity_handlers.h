// Cartridge identity of each port: code (P13, P21), serial number (P14, P22)
// and lot code (P15, P23). A changed value is reported with writeP29.
#pragma once

#include <string_view>


namespace qx {

// Each: when `msgByte` is long enough (12 characters for a code, 8 for the
// others) the shared field takes its first 12 (or 8) characters; the port
// becomes the one in use; then, if the port variable differs from the shared
// field, it takes the field's value and writeP29 is called (after the state
// lock is released).
void processP13(std::string_view msgByte);  // port A cartridge code
void processP14(std::string_view msgByte);  // port A serial number
void processP15(std::string_view msgByte);  // port A lot code
void processP21(std::string_view msgByte);  // port B cartridge code
void processP22(std::string_view msgByte);  // port B serial number
void processP23(std::string_view msgByte);  // port B lot code

}  // namespace qx
