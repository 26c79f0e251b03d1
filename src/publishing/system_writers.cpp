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
