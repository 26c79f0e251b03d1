/*
 * Counts the box's system records and, below the limit, opens a connection, copies the station
 * state into a record, then prints, encodes and inserts it. The state lock is taken twice,
 * briefly, and released before the count, the connection and the insert, so other threads are not
 * held up by the database.
 */
#include "publishing/sysdata_write.h"

#include <mutex>

#include "common/log.h"
#include "decoding/p29_status_text.h"
#include "publishing/cycle.h"
#include "publishing/record_bson.h"
#include "publishing/record_print.h"
#include "publishing/text_to_int.h"
#include "publishing/writers.h"
#include "state/station_state.h"

namespace qx {
namespace {

struct Port {
  std::string cartridge;
  int32_t serialNumber;
  int32_t lotCode;
  // One missing value fails the whole port: a cartridge name with a lot code of 0 is not complete.
  bool complete() const { return cartridge != kNone && serialNumber != 0 && lotCode != 0; }
};

}  // namespace

SysdataResult writeSysdataRecord(const SysdataWriter& w) {
  std::string mac;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    mac = state().macaddr;
  }
  logLine(w.countLine, mac);
  int32_t count = getSysdataRecordCount(mac);
  if (count >= kSysdataRecordLimit) {
    logLine(w.limitLine, count);
    return {SysdataEnd::LimitReached, {}};
  }

  ClientPtr client =
      openCycle(systemCycleDeadlines(), ClientLineOrder::NewClientThenError, w.connectLine);
  SysStat rec;
  rec.TimeStamp = recordTimeStamp();
  bool gateClosed = false;
  {
    // One locked step: the values of this record, and systemStatusP29 set.
    std::lock_guard<std::mutex> lk(stateLock());
    StationState& s = state();
    Port a{s.cartridgeA, textToInt32(s.serialNumberA), textToInt32(s.lotCodeA)};
    Port b{s.cartridgeB, textToInt32(s.serialNumberB), textToInt32(s.lotCodeB)};
    if (w.portGate) {
      // With A complete and B's serial number 0, the gate stays open and B is stored as kNone, 0,
      // 0; only two incomplete ports close it.
      gateClosed = !a.complete() && !b.complete();
      if (!a.complete()) a = Port{kNone, 0, 0};
      if (!b.complete()) b = Port{kNone, 0, 0};
    }
    if (!gateClosed) {
    rec.IPAddress = s.ipaddr;
    rec.MACAddress = s.macaddr;
    if (w.statusOff) {
      rec.Status = "OFF";
    } else {
      // Skipped when the gate is closed or for "OFF", so systemStatusP29 then keeps its earlier
      // text.
      s.systemStatusP29 = getP29tatus(s.rawP29Value);
      rec.Status = s.systemStatusP29;
    }
    rec.CartridgeA = a.cartridge;
    rec.SerialNumberA = a.serialNumber;
    rec.LotCodeA = a.lotCode;
    rec.CartridgeB = b.cartridge;
    rec.SerialNumberB = b.serialNumber;
    rec.LotCodeB = b.lotCode;
    }
  }
  if (gateClosed) {
    // Nothing to report: no status text, no record, no timer, no reset.
    client.reset();  // disconnect
    return {SysdataEnd::PortGateClosed, {}};
  }

  {
    FieldList fields = fieldsOf(rec);
    printRecord(fields);
    EncodedRecord enc = encodeRecord(fields);
    logLine("Opened database collection");
    InsertOutcome out = insertInto(client.get(), kSystemCollection, enc.doc.get());
    reportInsert(out, enc.id);
  }
  client.reset();  // disconnect
  // Attempted does not mean stored: a failed insert returns it too.
  return {SysdataEnd::Attempted, rec.Status};
}

}  // namespace qx
