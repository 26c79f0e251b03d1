// Reading the zone text from the box's time-zone file.
#pragma once

#include <string>

namespace qx {

// The zone text of /media/data/Time.dat (under the sandbox root). When the
// file cannot be opened or read, prints the error text on a line of its own
// and returns "" (offset 0, a zone named "").
std::string readZoneFile();

}  // namespace qx
