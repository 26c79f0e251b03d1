// Station model and dual-port packets (P39).
#pragma once

#include <string_view>

namespace qx {

// `msgByte`: 10 characters; characters 1-2 the model pair (11, 01, 10, 00),
// 9-10 the packet marker (01 start, 10 end of an A+B packet). Prints its
// reading of the value ("Trimmed bytes P39 ...", "Substring P39 ...",
// "Values ..."); at an end marker prints "End of A+B packet messaging" and
// calls writeDualPacket.
void processP39(std::string_view msgByte);

}  // namespace qx
