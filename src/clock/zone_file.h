// The time-zone file: its zone text and the local offset read from it.
//
// The file's first double-quoted text is the zone text; a number of hours
// after "+" (east) or "-" (west) in it is the offset. The arithmetic is single
// precision on purpose: boxes in the field have their record time stamps
// formed this way, so UTC+3.33333 must keep giving 11999 seconds, not 12000.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

// The characters between the first and the second double quote of `content`
// (to the end when there is only one); "" when there is none.
std::string zoneTextOf(std::string_view content);

struct ZoneOffset {
  float hours = 0;          // east of UTC
  int32_t tOffset = 0;      // seconds east of UTC, truncated toward zero
};

// Reads the offset of `zoneText` and prints the lines that go with it: one per
// separator found ("+", then "-", the latter winning) and the summary line
// "tZone, offsetVal, tOffset:  <zone> <hours> <tOffset>". A part that is not a
// decimal number counts as 0. Offsets beyond the 32-bit range of seconds are
// clamped to it.
ZoneOffset readZoneOffset(const std::string& zoneText);

// Shortest decimal text that reads back as the same value ("5.5", "5", "-0",
// "5.300000190734863" for the double nearest to the float 5.3).
std::string shortestText(float v);
std::string shortestText(double v);

}  // namespace qx
