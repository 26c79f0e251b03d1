// writeDB: the joint waiting in the hand-off slot becomes one "qxdata" document.
#include <memory>
#include <mutex>
#include <string>

#include "writer/event_store.h"
#include "record/slot_message.h"
#include "record/text_to_int.h"
#include "writer/writers.h"
#include "state/station_state.h"

namespace qx {
namespace {

class PendingJoint final : public PendingRecord {
 public:
  explicit PendingJoint(BuiltRecord r) : r_(std::move(r)) {}
  std::vector<const BuiltRecord*> events() const override { return {&r_}; }
  std::vector<const BuiltRecord*> store() override { return storeEventRecord(r_); }
  size_t bytes() const override { return r_.bytes(); }

 private:
  BuiltRecord r_;
};

}  // namespace

void writeDB() {
  std::string slot;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    slot = state().sendDataToServer;
  }
  if (slot == kEmpty) return;

  // The record is built and stamped now, when the joint ended; the writer
  // thread stores it.
  QXMessage msg = decodeSlotMessage(slot);
  Item item;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    item.PCBNo = state().unitArrivedId;
    item.MACAddress = state().macaddr;
    item.IPAddress = state().ipaddr;
  }
  const RecordStamp stamp = takeRecordStamp();
  item.TimeStamp = stamp.time;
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

  BuiltRecord built;
  built.fields = fieldsOf(item);
  built.rec = encodeRecord(built.fields);
  built.stamp = stamp;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().sendDataToServer = kEmpty;
  }
  handToWriter(std::make_unique<PendingJoint>(std::move(built)));
}

}  // namespace qx
