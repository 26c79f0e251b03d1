/*
 * Turns the three characters after the first of a power value into whole-number text, and updates
 * the message field and its copy in the station state under one hold of the lock.
 */
#include "decoding/power_handlers.h"

#include <mutex>

#include "decoding/byte_text.h"
#include "decoding/number_reading.h"
#include "decoding/sample_lists.h"
#include "state/station_state.h"

namespace qx {

void processP02(std::string_view msgByte) {
  std::string_view v = trimNulBytes(msgByte);
  std::lock_guard<std::mutex> lk(stateLock());
  StationState& s = state();
  // For "0050" the characters "050" are read as 50 and stored as "50"; text that is no number is
  // stored as "0".
  if (v.size() >= 4) s.rcvdQXmessage.Power = truncatedText(readNumber(v.substr(1, 3)));
  setText(s.power, s.rcvdQXmessage.Power);
  appendSample(s.powerSlice, s.power);
}

void processP35(std::string_view msgByte) {
  std::string_view v = trimNulBytes(msgByte);
  std::lock_guard<std::mutex> lk(stateLock());
  StationState& s = state();
  if (v.size() >= 4) s.rcvdQXmessage.IdlePower = truncatedText(readNumber(v.substr(1, 3)));
  s.idlePower = s.rcvdQXmessage.IdlePower;
}

}  // namespace qx
