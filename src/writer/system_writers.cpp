// writeP29, writeSystemOnMsg, writeSystemOffMsg: the "sysdata" records with
// their entry tests and closing steps. Each writer takes its record's values
// and stamp at once and hands the record to the writer thread; the closing
// steps that depend on the count (the record limit) run there, after it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "common/log.h"
#include "common/line_path.h"
#include "writer/writer_queue.h"
#include "writer/sysdata_write.h"
#include "writer/writers.h"
#include "state/station_state.h"

namespace qx {
namespace {

constexpr SysdataWriter kStatusChange{
    "writeP29:  First, get count of docs containing macaddr: ",
    "not sending writeP29, sysdataRecordCount ( >= 5): ", systemRecordCycle("Connect to Send P29"),
    /*portGate=*/true, /*statusOff=*/false};
constexpr SysdataWriter kSystemOn{
    "writeSystemOnMsg: First, get count of docs containing macaddr: ",
    "not sending writeSystemOnMsg, sysdataRecordCount ( >= 5): ",
    systemRecordCycle("Connect to send System On Message"), /*portGate=*/false, /*statusOff=*/false};
constexpr SysdataWriter kSystemOff{
    "writeSystemOffMsg:  First, get count of docs containing macaddr: ",
    "not sending writeSystemOffMsg, sysdataRecordCount ( >= 5): ",
    systemRecordCycle("Connect to send System Off Message"), /*portGate=*/false, /*statusOff=*/true};

// REQUIRES: the state lock is held.
void resetPortA(StationState& s) {
  s.cartridgeA = kNone;
  s.lotCodeA = "0";
  s.serialNumberA = "0";
}
void resetPortB(StationState& s) {
  s.cartridgeB = kNone;
  s.lotCodeB = "0";
  s.serialNumberB = "0";
}
void resetPortsLocked(StationState& s) {
  resetPortA(s);
  resetPortB(s);
}

// The reset a record asks for when its cycle ends, maybe long after it was
// built (the writer was behind): a port whose identity the station has sent
// since the record read it keeps what the station sent. REQUIRES: the state
// lock is held.
void resetPortsReadBy(StationState& s, const SysdataResult& r) {
  if (s.identityEpochA == r.identityEpochA) resetPortA(s);
  if (s.identityEpochB == r.identityEpochB) resetPortB(s);
}

// What the writer thread does with one system record; `closing` runs after
// the sequence with its outcome.
class PendingSystemRecord final : public PendingRecord {
 public:
  PendingSystemRecord(const SysdataWriter& w, const char* name, SysdataSnapshot snap,
                      std::function<void(const SysdataResult&)> closing)
      : w_(w), name_(name), snap_(std::move(snap)), closing_(std::move(closing)) {}
  std::vector<const BuiltRecord*> store() override {
    closing_(writeSysdataRecord(w_, snap_));
    return {};
  }
  void overflow() override { logLine("Writer queue full:", name_, "record dropped"); }
  size_t bytes() const override { return sizeof(*this) + 256; }

 private:
  const SysdataWriter& w_;
  const char* name_;
  SysdataSnapshot snap_;
  std::function<void(const SysdataResult&)> closing_;
};

void handOver(const SysdataWriter& w, const char* name,
              std::function<void(const SysdataResult&)> closing) {
  handToWriter(std::make_unique<PendingSystemRecord>(w, name, takeSysdataSnapshot(w),
                                                     std::move(closing)));
}

// One check-and-hand-over at a time per power-state writer. The loop and the
// power-on heartbeat (or the watcher and the power-off heartbeat) each check
// their flag and then call; a caller that passed its check just before the
// other thread cleared onPacketSent (offPacketSent) would otherwise hand over
// a second, duplicate record in the same moment. Serialised, the later call
// finds the flag the earlier one set, or the earlier record still in flight
// (handed over, its cycle not yet ended), which stands for it: as when a
// call waited for the other's whole database work. These locks are not the
// state lock; they are held only while a record is handed over, never across
// its database work.
struct PowerStateWriter {
  std::mutex handOver;
  std::atomic<bool> inFlight{false};
};
QX_LINE_PATH PowerStateWriter& systemOnWriter() {
  static PowerStateWriter w;
  return w;
}
PowerStateWriter& systemOffWriter() {
  static PowerStateWriter w;
  return w;
}

}  // namespace

void writeP29() {
  handOver(kStatusChange, "status-change", [](const SysdataResult& r) {
    if (r.end != SysdataEnd::Attempted) return;
    // Open-status reset, whatever the insert's outcome. The record's own
    // status text is tested: it is what this call put into systemStatusP29.
    if (r.status.find("OPEN") != std::string::npos) {
      logLine("Yes, contains open");
      std::lock_guard<std::mutex> lk(stateLock());
      resetPortsReadBy(state(), r);
    }
  });
}

bool systemOnMsgSentLocked() {
  if (!state().onPacketSent) return false;
  state().psuOffFlag = false;
  return true;
}

void writeSystemOnMsg() {
  {
    // The call of nearly every chunk: the record was handed over long ago,
    // so this call hands over nothing and needs no turn of its own.
    std::lock_guard<std::mutex> lk(stateLock());
    if (systemOnMsgSentLocked()) return;
  }
  PowerStateWriter& w = systemOnWriter();
  std::lock_guard<std::mutex> oneAtATime(w.handOver);
  bool done;
  {
    // onPacketSent is set as the record is handed over, so that later calls
    // (a chunk every few milliseconds) do not hand over another.
    std::lock_guard<std::mutex> lk(stateLock());
    done = state().onPacketSent || w.inFlight;
    state().onPacketSent = true;
    if (done) state().psuOffFlag = false;
  }
  if (done) return;
  w.inFlight = true;
  handOver(kSystemOn, "system-on", [&w](const SysdataResult& r) {
    {
      std::lock_guard<std::mutex> lk(stateLock());
      state().onPacketSent = true;
      if (r.end != SysdataEnd::LimitReached) state().psuOffFlag = false;  // else it stays
    }
    w.inFlight = false;
  });
}

void writeSystemOffMsg() {
  PowerStateWriter& w = systemOffWriter();
  std::lock_guard<std::mutex> oneAtATime(w.handOver);
  bool done;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    done = state().offPacketSent || w.inFlight;
    state().offPacketSent = true;
    if (done) {
      resetPortsLocked(state());
      state().psuOffFlag = true;
    }
  }
  if (done) return;
  w.inFlight = true;
  handOver(kSystemOff, "system-off", [&w](const SysdataResult& r) {
    {
      std::lock_guard<std::mutex> lk(stateLock());
      state().offPacketSent = true;
      if (r.end != SysdataEnd::LimitReached) {  // else ports and psuOffFlag stay
        resetPortsReadBy(state(), r);
        state().psuOffFlag = true;
      }
    }
    w.inFlight = false;
  });
}

}  // namespace qx
