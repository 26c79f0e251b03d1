// How the station's decimal texts are read and written back.
//
// Decoded numbers stay texts; these are the only places where a text becomes a
// number or a number a text, so every handler reads the same way.
#pragma once

#include <string>
#include <string_view>

#include "common/line_path.h"

namespace qx {

// Reads `text` as a floating-point number only when the whole text is one: an
// optional sign, then either digits with an optional decimal point and an
// optional exponent ("12", "-1.5", ".5", "7.", "2E+3"), or one of the words
// Inf, Infinity, NaN in any letter case. No blanks around it. A number too
// large in magnitude reads as infinity of its sign; any other text, the empty
// text included, reads as 0.
QX_LINE_PATH double readNumber(std::string_view text);

// `x` rounded toward zero, written as a decimal integer ("-17", "50"). The
// result is a signed 32-bit value: beyond that range it saturates
// (infinities included), and NaN gives "0".
QX_LINE_PATH std::string truncatedText(double x);

// Degrees Fahrenheit to whole degrees Celsius the station's way: subtract 32,
// multiply by 0.555555 (not 5/9), truncate. 700 -> "371", 212 -> "99".
QX_LINE_PATH std::string fahrenheitToCelsiusText(double fahrenheit);

// The shortest plain decimal text that reads back as `x`: no exponent, no
// trailing zeros ("250.5", "300"); "+Inf", "-Inf" and "NaN" for the
// non-finite values.
std::string shortestDecimalText(double x);

}  // namespace qx
