// Text fields of stored documents must be valid UTF-8: the driver refuses a
// whole document otherwise, so one stray byte from the serial line would lose
// the record.
#pragma once

#include <string>
#include <string_view>

namespace qx {

// Returns `text` with every ill-formed UTF-8 sequence replaced by U+FFFD (one
// replacement per maximal ill-formed subpart, as Unicode recommends).
// Valid text, NUL bytes included, is returned unchanged.
std::string toValidUtf8(std::string_view text);

}  // namespace qx
