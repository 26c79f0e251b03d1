/*
 * Builds and stores one system record in two steps that may run on different threads. The first
 * copies the station's shared values into a snapshot under the state lock; the second takes them
 * from that snapshot alone, so a change while the record waits cannot alter it. That step counts
 * the box's records, then runs a cycle that prints, inserts and reports. The port epochs pass
 * through both steps into the result, for the caller's port reset.
 */
#include "writer/sysdata_write.h"

#include <mutex>
#include <optional>

#include "common/log.h"
#include "decoding/p29_status_text.h"
#include "mongo/clock_check.h"
#include "mongo/cycle.h"
#include "record/outcome.h"
#include "record/record_bson.h"
#include "record/record_print.h"
#include "record/text_to_int.h"
#include "state/station_state.h"
#include "status/status_board.h"
#include "writer/writers.h"

namespace qx {
namespace {

struct Port {
  std::string cartridge;
  int32_t serialNumber;
  int32_t lotCode;
  bool complete() const { return cartridge != kNone && serialNumber != 0 && lotCode != 0; }
};

}  // namespace

SysdataSnapshot takeSysdataSnapshot(const SysdataWriter& w) {
  SysdataSnapshot snap;
  snap.stamp = takeRecordStamp();
  snap.rec.TimeStamp = snap.stamp.time;
  std::lock_guard<std::mutex> lk(stateLock());
  StationState& s = state();
  snap.mac = s.macaddr;
  // Read under the same lock as the ports, so an epoch that is unchanged later still belongs to
  // the identity recorded here.
  snap.identityEpochA = s.identityEpochA;
  snap.identityEpochB = s.identityEpochB;
  Port a{s.cartridgeA, textToInt32(s.serialNumberA), textToInt32(s.lotCodeA)};
  Port b{s.cartridgeB, textToInt32(s.serialNumberB), textToInt32(s.lotCodeB)};
  if (w.portGate) {
    snap.gateClosed = !a.complete() && !b.complete();
    // One complete port opens the gate, and the other is then blanked whole: with lot code 0 on A
    // and B complete, A goes out as kNone, 0, 0.
    if (!a.complete()) a = Port{kNone, 0, 0};
    if (!b.complete()) b = Port{kNone, 0, 0};
  }
  if (snap.gateClosed) return snap;
  SysStat& rec = snap.rec;
  rec.IPAddress = s.ipaddr;
  rec.MACAddress = s.macaddr;
  if (w.statusOff) {
    rec.Status = "OFF";
  } else {
    s.systemStatusP29 = getP29tatus(s.rawP29Value);
    rec.Status = s.systemStatusP29;
  }
  rec.CartridgeA = a.cartridge;
  rec.SerialNumberA = a.serialNumber;
  rec.LotCodeA = a.lotCode;
  rec.CartridgeB = b.cartridge;
  rec.SerialNumberB = b.serialNumber;
  rec.LotCodeB = b.lotCode;
  return snap;
}

SysdataResult writeSysdataRecord(const SysdataWriter& w, const SysdataSnapshot& snap) {
  clockCheck();
  logLine(w.countLine, snap.mac);
  int32_t count = getSysdataRecordCount(snap.mac);
  // The count is taken before the insert: 4 stored records let a fifth through, 5 stop here,
  // before the gate is looked at.
  if (count >= kSysdataRecordLimit) {
    logLine(w.limitLine, count);
    return {SysdataEnd::LimitReached, {}, snap.identityEpochA, snap.identityEpochB};
  }

  runCycle(w.cycle, [&](Cycle& cycle) {
    // A closed gate: connected and disconnected, nothing else: no status
    // text, no record, no timer, no reset.
    if (snap.gateClosed) return;
    // Stamped with the clock unset and the clock set since: its true time.
    SysStat rec = snap.rec;
    const std::optional<RecordTime> trueTime = trueRecordTime(snap.stamp);
    if (trueTime) rec.TimeStamp = *trueTime;
    FieldList fields = fieldsOf(rec);
    printRecord(fields);
    EncodedRecord enc = encodeRecord(fields);
    InsertResult out = cycle.insert({&enc.doc});
    reportInsert(out, StoredBeforeLine::Omitted);
    // The status board notes below are for stored records only.
    if (out.records.front().result != Outcome::Stored) return;
    if (trueTime) {
      statusBoard().noteTimeCorrected();
    } else if (snap.stamp.clockUnset) {
      statusBoard().noteStoredWithUnsetClock();
    }
  });
  if (snap.gateClosed) return {SysdataEnd::PortGateClosed, {}, snap.identityEpochA, snap.identityEpochB};
  // Reached whether or not the insert stored the record, so a caller cannot read success from
  // Attempted.
  return {SysdataEnd::Attempted, snap.rec.Status, snap.identityEpochA, snap.identityEpochB};
}

}  // namespace qx
