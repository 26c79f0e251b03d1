#pragma once

#include <cstddef>
#include <string>

namespace qx {

// A read buffer decoding is done with, which the next read fills again
// instead of allocating one. Its bytes from `nulFrom` on are NUL, so only
// those before need clearing; kNotKnown when that is not known (the buffer
// was changed after its read, or came from elsewhere) and all of it does.
struct SpentChunk {
  static constexpr size_t kNotKnown = static_cast<size_t>(-1);
  std::string text;
  size_t nulFrom = kNotKnown;
};

}  // namespace qx
