// The options of one serial port.
#pragma once

#include <cstdint>
#include <string>

namespace qx::serial {

enum ParityMode : int32_t {
  PARITY_NONE = 0,
  PARITY_ODD = 1,
  PARITY_EVEN = 2,
};

struct OpenOptions {
  std::string PortName;
  uint32_t BaudRate = 0;
  uint32_t DataBits = 0;
  uint32_t StopBits = 0;
  ::qx::serial::ParityMode ParityMode = PARITY_NONE;
  bool RTSCTSFlowControl = false;
  uint32_t InterCharacterTimeout = 0;  // milliseconds, used in steps of 100 ms
  uint32_t MinimumReadSize = 0;        // 0..255
  bool Rs485Enable = false;
  bool Rs485RtsHighDuringSend = false;
  bool Rs485RtsHighAfterSend = false;
  bool Rs485RxDuringTx = false;  // carried, has no effect
  int32_t Rs485DelayRtsBeforeSend = 0;
  int32_t Rs485DelayRtsAfterSend = 0;

  bool operator==(const OpenOptions&) const = default;
};

}  // namespace qx::serial
