/*
 * Holds the one set of writer callbacks, created on first use.
 */
#include "decoding/record_writers.h"

namespace qx {

RecordWriters& recordWriters() {
  static RecordWriters w;
  return w;
}

}  // namespace qx
