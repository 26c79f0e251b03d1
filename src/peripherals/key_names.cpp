/*
 * Turns a key code into its text with one lookup in a constant table. The position in the table is
 * the code itself, so an entry added or dropped in the middle shifts every name after it. Returned
 * views point at string literals and stay valid for the whole run, with nothing allocated or
 * locked. Names are not unique (codes 6 and 76 both give "5"), so a name cannot be turned back
 * into its code.
 */
#include "peripherals/key_names.h"

#include <array>

namespace qx {
namespace {

// Indexed by key code; nullptr marks a code without a name. Codes from 120 on
// have no name either.
// clang-format off
constexpr std::array<const char*, 120> kNames = {
    nullptr, "ESC",                                                        // 0-1
    "1", "2", "3", "4", "5", "6", "7", "8", "9", "0",                      // 2-11
    "-", "=", "BS", "TAB",                                                 // 12-15
    "Q", "W", "E", "R", "T", "Y", "U", "I", "O", "P",                      // 16-25
    "[", "]", "ENTER", "L_CTRL",                                           // 26-29
    "A", "S", "D", "F", "G", "H", "J", "K", "L",                           // 30-38
    ";", "'", "`", "L_SHIFT", "\\",                                        // 39-43
    "Z", "X", "C", "V", "B", "N", "M",                                     // 44-50
    ",", ".", "/", "R_SHIFT", "*", "L_ALT", "SPACE", "CAPS_LOCK",          // 51-58
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10",           // 59-68
    "NUM_LOCK", "SCROLL_LOCK", "HOME", "UP_8", "PGUP_9", "-", "LEFT_4",    // 69-75
    "5", "RT_ARROW_6", "+", "END_1", "DOWN", "PGDN_3", "INS", "DEL",       // 76-83
    nullptr, nullptr, nullptr,                                             // 84-86
    "F11", "F12",                                                          // 87-88
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,        // 89-95
    "R_ENTER", "R_CTRL", "/", "PRT_SCR", "R_ALT",                          // 96-100
    nullptr,                                                               // 101
    "Home", "Up", "PgUp", "Left", "Right", "End", "Down", "PgDn",          // 102-109
    "Insert", "Del",                                                       // 110-111
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,        // 112-118
    "Pause",                                                               // 119
};
// clang-format on

}  // namespace

std::string_view keyName(uint16_t code) {
  // The range test has to come first, since a code of 120 or more would index past the array. The
  // null test matters as well: a string_view must not be built from a null pointer. Code 28 gives
  // "ENTER", while 84 (a gap) and 500 (out of range) give an empty view.
  if (code >= kNames.size() || kNames[code] == nullptr) return {};
  return kNames[code];
}

}  // namespace qx
