// The station's status word (P29): ten flag characters.
#pragma once

#include <string>
#include <string_view>

#include "common/line_path.h"

namespace qx {

// `msgByte`: exactly 10 characters, else nothing happens. Ten zeros set the
// event code "1" (idle), 1000000000 sets "0" (asleep). A value different from
// rawP29Value is stored there and writeP29 is called (the lock released);
// then the status text replaces systemStatusP29 and SystemError.
QX_LINE_PATH void processP29(std::string_view msgByte);

// Status text of a 10-character status value: "SLEEP," or "ON," by position
// 0 ("ON" without comma for any other character there), then "OPEN,",
// "ESD,", "TEMP," (3 or 6), "CAL,", "LOAD," (5 or 7), "NCC," for a "1" at
// their positions, one final comma removed. Stores it in systemStatusP29
// (under the state lock) and returns it.
QX_LINE_PATH std::string getSystemStatus(std::string_view stval);

}  // namespace qx
