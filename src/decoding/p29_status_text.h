// Status text of the system records (status-change and system-on).
#pragma once

#include <string>
#include <string_view>

namespace qx {

// The names of the raised flags of status value `stval`, joined: "SLEEP," or
// "ON," for a "1" or "0" at position 0 (nothing for any other character), then
// "OPEN,", "ESD,", "TEMP," (3 or 6), "CAL,", "LOAD," (5 or 7), "NCC," for a
// "1" at their positions; one final comma removed. Positions 9 and beyond are
// not read; a value shorter than 9 bytes gives "". Touches no shared state:
// callers read rawP29Value and store the result in systemStatusP29 under the
// state lock themselves.
std::string getP29tatus(std::string_view stval);

}  // namespace qx
