// writeDB: the joint waiting in the hand-off slot becomes one "qxdata" document.
#include <mutex>
#include <string>

#include "common/log.h"
#include "publishing/clock_check.h"
#include "publishing/cycle.h"
#include "publishing/outbox_send.h"
#include "publishing/record_bson.h"
#include "publishing/record_print.h"
#include "publishing/slot_message.h"
#include "publishing/text_to_int.h"
#include "publishing/writers.h"
#include "state/station_state.h"

namespace qx {

void writeDB() {
  std::string slot;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    slot = state().sendDataToServer;
  }
  if (slot == kEmpty) return;

  // While kept records wait, this one joins them rather than holding the
  // loop for another deadline; it is built and stamped now all the same.
  const bool divert = outboxHolding();
  ClientPtr client;
  if (!divert) {
    clockCheck();
    client = openCycle(eventCycleDeadlines(), ClientLineOrder::ErrorThenNewClient,
                       "Connect to Send Data");
  }

  QXMessage msg = decodeSlotMessage(slot);
  Item item;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    item.PCBNo = state().unitArrivedId;
    item.MACAddress = state().macaddr;
    item.IPAddress = state().ipaddr;
  }
  item.TimeStamp = recordTimeStamp();
  item.Power = msg.Power;
  item.TipTemperature = msg.TipTemperature;
  item.TemperatureUnit = msg.TemperatureUnit;
  item.SerialNumber = textToInt32(msg.SerialNumber);
  item.TipInUse = msg.TipInUse;
  item.SolderEvent = solderEventText(msg.SolderEvent);
  item.Cartridge = msg.Cartridge;
  item.JointCount = textToInt32(msg.JointCount);
  item.LotCode = textToInt32(msg.LotCode);
  item.IdleTemp = textToInt32(msg.IdleTemp);

  FieldList fields = fieldsOf(item);
  printRecord(fields);
  EncodedRecord rec = encodeRecord(fields);

  bool kept = divert && keepEventRecord(rec);
  if (divert && !kept) {
    // The outbox cannot take it (read-only or full flash): the server is
    // tried as if there were no outbox.
    clockCheck();
    client = openCycle(eventCycleDeadlines(), ClientLineOrder::ErrorThenNewClient,
                       "Connect to Send Data");
  }
  if (!kept) {
    InsertOutcome out = insertInto(client.get(), kEventCollection, rec.doc.get());
    logLine("Opened database collection");
    reportInsert(out, rec.id);
    if (!out.inserted && (divert || !keepEventRecord(rec))) noteLostRecord(rec);
  }
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().sendDataToServer = kEmpty;
  }
  client.reset();  // disconnect
}

}  // namespace qx
