/*
 * Passes the options unchanged to openInternal and returns its result.
 */
#include "serial/serial.h"

namespace qx::serial {

OpenResult Open(const OpenOptions& options) {
  return openInternal(options);
}

}  // namespace qx::serial
