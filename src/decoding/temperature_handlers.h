// Tip temperature (P31 port A, P32 port B) and idle temperature (P33, P36
// port A; P34, P37 port B).
#pragma once

#include <string_view>

#include "common/line_path.h"

namespace qx {

// "<number>F" or "<text>C". Port A reports a Fahrenheit reading converted to
// whole Celsius (unit "C"); port B keeps it as sent (unit "F"). A "C" reading
// is kept as sent on both ports (leading zeros stay). A text kept as sent is
// cut to kMaxStationValueBytes. Either way the port's last tip temperature is
// set and appended to its sample list.
QX_LINE_PATH void processP31(std::string_view msgByte);
QX_LINE_PATH void processP32(std::string_view msgByte);

// Characters 6 to 8, in Fahrenheit, become the idle temperature in Celsius;
// a value shorter than 8 characters only marks the port in use.
QX_LINE_PATH void processP33(std::string_view msgByte);
QX_LINE_PATH void processP34(std::string_view msgByte);

// The idle temperature as a decimal number, rewritten in its shortest plain
// form; one blank changes nothing. Only the shared field is set.
QX_LINE_PATH void processP36(std::string_view msgByte);
QX_LINE_PATH void processP37(std::string_view msgByte);

}  // namespace qx
