// Choosing and opening the station's serial port.
//
// The station's USB adapter appears as one of /dev/ttyUSB0../dev/ttyUSB4 and
// may come back under another number after it is unplugged. All of this runs
// on the main thread only (start-up and the acquisition loop).
#pragma once

#include <array>

#include "common/byte_stream.h"
#include "serial/open_options.h"

namespace qx {

inline constexpr char kSleepCommand = 'S';
inline constexpr char kWakeCommand = 'W';

// The five candidate ports, /dev/ttyUSB0 first. PortName holds the box path;
// the open resolves it under the sandbox root.
const std::array<serial::OpenOptions, 5>& portTable();

// Sets serialConfigOptions to the row of the highest-numbered port that exists
// (following links). When none exists the options keep what they held.
void initSerialPort();

// Opens the port in serialConfigOptions into port/errS; when it opens, sends
// the wake handshake. serialConnectionStatus is left alone.
void openSerialPort();

// Opens the port in serialConfigOptions and stores the outcome in port and
// errS (a stream and no error, or no stream and the error). REQUIRES: the
// previous stream, if any, is already closed.
void openConfiguredPort();

// Sleep command, settings().wakePause, then what came in meanwhile and before
// is dropped (it belongs to no joint read from here on), and the wake
// command. Write errors are ignored: a dead line shows itself on the next
// read.
void wakeHandshake(ByteStream& stream);

}  // namespace qx
