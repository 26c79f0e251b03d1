// Where the NUL fill of a read buffer begins: a read writes its bytes into a
// zero-filled buffer, so every byte from its count on is NUL. Knowing that
// spares decoding a look at the fill and the next read a clearing of it.
#pragma once

#include <cstddef>
#include <string>

namespace qx {

// Where a text's NUL fill begins is not known: look at every byte.
inline constexpr size_t kFillUnknown = static_cast<size_t>(-1);

// A read buffer decoding is done with, which the next read fills again
// instead of allocating one. Its bytes from `nulFrom` on are NUL, so only
// those before need clearing; kFillUnknown when that is not known (the
// buffer was changed after its read, or came from elsewhere) and all of it
// does.
struct SpentChunk {
  std::string text;
  size_t nulFrom = kFillUnknown;
};

}  // namespace qx
