// The version file the box writes at every start.
#pragma once

namespace qx {

inline constexpr const char* kVersionFilePath = "/media/data/ver.txt";
inline constexpr const char* kVersionText = "MDB.1.67";  // exactly these 8 bytes

// Writes kVersionText as the whole content of the version file: created with
// mode 0644 (less the umask) when missing, truncated when present. On failure
// prints the error as one line and returns; nothing retries it.
void writeVer();

}  // namespace qx
