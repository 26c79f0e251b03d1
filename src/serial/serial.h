// The serial package: open a port as a byte stream with the given options.
#pragma once

#include "serial/open_linux.h"
#include "serial/open_options.h"

namespace qx::serial {

// Returns the open, programmed port, or the error of the open or set-up.
// The stream owns the device: closing or destroying it closes the device.
OpenResult Open(const OpenOptions& options);

}  // namespace qx::serial
