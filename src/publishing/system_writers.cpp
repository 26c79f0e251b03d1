// writeP29, writeSystemOnMsg, writeSystemOffMsg: the "sysdata" records with
// their entry tests and closing steps.
#include <mutex>

#include "common/log.h"
#include "publishing/clock_check.h"
#include "publishing/sysdata_write.h"
#include "publishing/writers.h"
#include "state/station_state.h"

namespace qx {
namespace {

constexpr SysdataWriter kStatusChange{
    "writeP29:  First, get count of docs containing macaddr: ",
    "not sending writeP29, sysdataRecordCount ( >= 5): ", "Connect to Send P29",
    /*portGate=*/true, /*statusOff=*/false};
constexpr SysdataWriter kSystemOn{
    "writeSystemOnMsg: First, get count of docs containing macaddr: ",
    "not sending writeSystemOnMsg, sysdataRecordCount ( >= 5): ",
    "Connect to send System On Message", /*portGate=*/false, /*statusOff=*/false};
constexpr SysdataWriter kSystemOff{
    "writeSystemOffMsg:  First, get count of docs containing macaddr: ",
    "not sending writeSystemOffMsg, sysdataRecordCount ( >= 5): ",
    "Connect to send System Off Message", /*portGate=*/false, /*statusOff=*/true};

// REQUIRES: the state lock is held.
void resetPortsLocked(StationState& s) {
  s.cartridgeA = kNone;
  s.lotCodeA = "0";
  s.serialNumberA = "0";
  s.cartridgeB = kNone;
  s.lotCodeB = "0";
  s.serialNumberB = "0";
}

// One call at a time per power-state writer. The loop and the power-on
// heartbeat (or the watcher and the power-off heartbeat) each check their flag
// and then call; a caller that passed its check just before the other thread
// cleared onPacketSent (offPacketSent) would otherwise write a second,
// duplicate record in the same moment. Serialised, the later call finds the
// flag set by the earlier one and only runs the closing steps. These locks are
// not the state lock and are held across the database work on purpose.
std::mutex& systemOnWriter() {
  static std::mutex m;
  return m;
}
std::mutex& systemOffWriter() {
  static std::mutex m;
  return m;
}

}  // namespace

void writeP29() {
  clockCheck();
  SysdataResult r = writeSysdataRecord(kStatusChange);
  if (r.end != SysdataEnd::Attempted) return;
  // Open-status reset, whatever the insert's outcome. The record's own status
  // text is tested: it is what this call put into systemStatusP29.
  if (r.status.find("OPEN") != std::string::npos) {
    logLine("Yes, contains open");
    std::lock_guard<std::mutex> lk(stateLock());
    resetPortsLocked(state());
  }
}

void writeSystemOnMsg() {
  clockCheck();
  std::lock_guard<std::mutex> oneAtATime(systemOnWriter());
  bool done;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    done = state().onPacketSent;
  }
  if (!done && writeSysdataRecord(kSystemOn).end == SysdataEnd::LimitReached) {
    std::lock_guard<std::mutex> lk(stateLock());
    state().onPacketSent = true;  // psuOffFlag stays
    return;
  }
  std::lock_guard<std::mutex> lk(stateLock());
  state().onPacketSent = true;
  state().psuOffFlag = false;
}

void writeSystemOffMsg() {
  clockCheck();
  std::lock_guard<std::mutex> oneAtATime(systemOffWriter());
  bool done;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    done = state().offPacketSent;
  }
  if (!done && writeSysdataRecord(kSystemOff).end == SysdataEnd::LimitReached) {
    std::lock_guard<std::mutex> lk(stateLock());
    state().offPacketSent = true;  // ports and psuOffFlag stay
    return;
  }
  std::lock_guard<std::mutex> lk(stateLock());
  state().offPacketSent = true;
  resetPortsLocked(state());
  state().psuOffFlag = true;
}

}  // namespace qx
