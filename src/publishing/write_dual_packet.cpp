// writeDualPacket: one "qxdata" document per port at the end of an A+B packet.
#include <chrono>
#include <mutex>
#include <string>

#include "common/log.h"
#include "publishing/clock_check.h"
#include "publishing/cycle.h"
#include "publishing/outbox_send.h"
#include "publishing/record_bson.h"
#include "publishing/record_print.h"
#include "publishing/text_to_int.h"
#include "publishing/writers.h"
#include "state/station_state.h"

namespace qx {
namespace {

std::string bracketed(const std::string& s) { return "[" + s + "]"; }

}  // namespace

void writeDualPacket() {
  // While kept records wait, both documents join them (see writeDB).
  const bool divert = outboxHolding();
  const CycleDeadlines deadlines = eventCycleDeadlines();
  ClientPtr client;
  if (!divert) {
    clockCheck();
    client = openCycle(deadlines, ClientLineOrder::ErrorThenNewClient, "Connect to Send Data");
  }

  // Both documents from one reading: the system-off writer may reset the
  // ports and the scanner may change the board number meanwhile.
  Item a, b;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    const StationState& s = state();
    a.PCBNo = b.PCBNo = s.unitArrivedId;
    a.Power = b.Power = bracketed(s.idlePower);
    a.MACAddress = b.MACAddress = s.macaddr;
    a.IPAddress = b.IPAddress = s.ipaddr;
    a.SolderEvent = b.SolderEvent = "PS";
    a.TipTemperature = bracketed(s.tipTempA);
    b.TipTemperature = bracketed(s.tipTempB);
    a.TemperatureUnit = s.temperatureUnitA;
    b.TemperatureUnit = s.temperatureUnitB;
    a.SerialNumber = textToInt32(s.serialNumberA);
    b.SerialNumber = textToInt32(s.serialNumberB);
    a.TipInUse = s.tipInUseA;
    b.TipInUse = s.tipInUseB;
    a.Cartridge = s.cartridgeA;
    b.Cartridge = s.cartridgeB;
    a.JointCount = textToInt32(s.jointCountA);
    b.JointCount = textToInt32(s.jointCountB);
    a.LotCode = textToInt32(s.lotCodeA);
    b.LotCode = textToInt32(s.lotCodeB);
    a.IdleTemp = textToInt32(s.idleTempA);
    b.IdleTemp = textToInt32(s.idleTempB);
  }
  a.TimeStamp = b.TimeStamp = recordTimeStamp();

  FieldList fieldsA = fieldsOf(a);
  printRecord(fieldsA);
  FieldList fieldsB = fieldsOf(b);
  printRecord(fieldsB);
  EncodedRecord recA = encodeRecord(fieldsA);
  EncodedRecord recB = encodeRecord(fieldsB);

  bool keptA = false, keptB = false;
  if (divert) {
    keptA = keepEventRecord(recA);
    keptB = keepEventRecord(recB);
    if (keptA && keptB) {
      std::lock_guard<std::mutex> lk(stateLock());
      state().sendDataToServer = kEmpty;
      return;
    }
    // The outbox cannot take them (read-only or full flash): both are tried
    // on the server as if there were no outbox (a kept one is then sent
    // twice, once stored and once reported as stored before).
    clockCheck();
    client = openCycle(deadlines, ClientLineOrder::ErrorThenNewClient, "Connect to Send Data");
  }

  // One operation deadline bounds both inserts. The driver's socket timeout
  // bounds each insert on its own, so the port-B insert is not started once
  // the shared deadline has passed.
  const auto deadline = std::chrono::steady_clock::now() + deadlines.operation;
  // The port-A outcome is not reported, but a port-A document the server did
  // not take is kept like any other.
  InsertOutcome outA = insertInto(client.get(), kEventCollection, recA.doc.get());
  logLine("Opened database collection");
  InsertOutcome outB;
  if (client && std::chrono::steady_clock::now() >= deadline) {
    outB.error = Error{"operation deadline passed before the insert was sent"};
  } else {
    outB = insertInto(client.get(), kEventCollection, recB.doc.get());
  }
  logLine("Opened database collection");
  reportInsert(outB, recB.id);
  if (!outA.inserted && !(divert ? keptA : keepEventRecord(recA))) noteLostRecord(recA);
  if (!outB.inserted && !(divert ? keptB : keepEventRecord(recB))) noteLostRecord(recB);
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().sendDataToServer = kEmpty;
  }
  client.reset();  // disconnect
}

}  // namespace qx
