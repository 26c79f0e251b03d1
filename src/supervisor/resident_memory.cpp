#include "supervisor/resident_memory.h"

#include <malloc.h>

namespace qx {

void limitResidentMemory() {
  mallopt(M_ARENA_MAX, 1);  // a failure only costs memory
}

}  // namespace qx
