// Calling a record writer from decoding.
#pragma once

#include <functional>

namespace qx {

// Calls `writer` when it is bound. REQUIRES: the state lock is not held by
// the caller (the writers take it themselves).
inline void callWriter(const std::function<void()>& writer) {
  if (writer) writer();
}

}  // namespace qx
