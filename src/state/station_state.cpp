/*
 * Keeps the station state, its lock and the runtime primitives as function-local statics, each
 * built on the first call of its accessor. Both reset functions take the lock themselves, so a
 * caller that already holds it would deadlock.
 */
#include "state/station_state.h"

namespace qx {

StationState& state() {
  static StationState s;
  return s;
}

std::mutex& stateLock() {
  static std::mutex m;
  return m;
}

Runtime::Runtime() = default;

Runtime& runtime() {
  static Runtime r;
  return r;
}

void initVariables() {
  std::lock_guard<std::mutex> lk(stateLock());
  StationState& s = state();
  // Texts not listed, such as macaddr and temperatureUnitA, keep what they hold.
  for (std::string* v : {&s.cartridgeA, &s.cartridgeB, &s.serialNumberA, &s.serialNumberB,
                         &s.lotCodeA, &s.lotCodeB, &s.tipInUseA, &s.tipInUseB, &s.tipTempA,
                         &s.tipTempB, &s.idleTempA, &s.idleTempB, &s.idlePower, &s.power,
                         &s.jointCountA, &s.jointCountB, &s.psuModel, &s.dualUse,
                         &s.unitArrivedId}) {
    *v = kNone;
  }
  s.sendDataToServer = kEmpty;
  s.rawP29Value = kNoStatusWord;
  s.rcvdQXmessage = QXMessage{};
  s.connectionStatusLS = false;
  s.offPacketSent = false;
  s.onPacketSent = false;
  s.timerMonitor = false;
  s.startTimerHeartbeatOnce = false;
  s.psuOffFlag = false;
  s.writeOnMsgFromHeartbeat = false;
  s.writeOffMsgFromHeartbeat = false;
}

void resetStationStateForTest() {
  {
    // The lock ends with this block, so the queues and timers below are reset without it.
    std::lock_guard<std::mutex> lk(stateLock());
    state() = StationState{};
  }
  runtime().messagePad.clear();
  runtime().messagePadStage1.clear();
  runtime().timer1.reset();
  runtime().timerHeartbeatForOn.reset();
  runtime().timerHeartbeatForOff.reset();
}

}  // namespace qx
