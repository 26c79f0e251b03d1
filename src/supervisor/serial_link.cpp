#include "supervisor/serial_link.h"

#include <sys/stat.h>

#include <thread>

#include "common/sandbox.h"
#include "common/settings.h"
#include "serial/serial.h"
#include "state/station_state.h"
#include "status/status_board.h"

namespace qx {
namespace {

serial::OpenOptions stationRow(const char* name) {
  serial::OpenOptions o;
  o.PortName = name;
  o.BaudRate = 115200;
  o.DataBits = 8;
  o.StopBits = 1;
  o.ParityMode = serial::PARITY_NONE;
  o.RTSCTSFlowControl = false;
  o.InterCharacterTimeout = 0;
  o.MinimumReadSize = 4;  // a read returns once 4 bytes are waiting
  return o;
}

}  // namespace

const std::array<serial::OpenOptions, 5>& portTable() {
  static const std::array<serial::OpenOptions, 5> table = {
      stationRow("/dev/ttyUSB0"), stationRow("/dev/ttyUSB1"), stationRow("/dev/ttyUSB2"),
      stationRow("/dev/ttyUSB3"), stationRow("/dev/ttyUSB4")};
  return table;
}

void initSerialPort() {
  for (const serial::OpenOptions& row : portTable()) {
    struct stat st;
    if (::stat(rootPath(row.PortName).c_str(), &st) == 0) state().serialConfigOptions = row;
  }
}

void openConfiguredPort() {
  serial::OpenOptions options = state().serialConfigOptions;
  // The empty name of a first start with no adapter stays empty: prefixing it
  // would name the sandbox root, a directory, instead of a missing file.
  if (!options.PortName.empty()) options.PortName = rootPath(options.PortName);
  serial::OpenResult r = serial::Open(options);
  state().port = std::move(r.stream);
  state().errS = std::move(r.error);
  statusBoard().noteLink(!state().errS, state().serialConfigOptions.PortName);
}

void wakeHandshake(ByteStream& stream) {
  const uint8_t sleep = kSleepCommand, wake = kWakeCommand;
  stream.write(&sleep, 1);
  std::this_thread::sleep_for(settings().wakePause);
  // What the station sent before it slept (the rest of a joint an earlier
  // process, or this one before the line broke, read the start of) belongs
  // to no joint read here: the line starts clean at the wake.
  stream.discardInput();
  stream.write(&wake, 1);
}

void openSerialPort() {
  openConfiguredPort();
  if (state().errS) return;
  wakeHandshake(*state().port);
}

}  // namespace qx
