// writeDualPacket: one "qxdata" document per port at the end of an A+B packet.
#include <memory>
#include <mutex>
#include <string>

#include "writer/event_store.h"
#include "record/text_to_int.h"
#include "writer/writers.h"
#include "state/station_state.h"

namespace qx {
namespace {

std::string bracketed(const std::string& s) { return "[" + s + "]"; }

class PendingPair final : public PendingRecord {
 public:
  PendingPair(BuiltRecord a, BuiltRecord b) : a_(std::move(a)), b_(std::move(b)) {}
  std::vector<const BuiltRecord*> events() const override { return {&a_, &b_}; }
  std::vector<const BuiltRecord*> store() override { return storeDualPacket(a_, b_); }
  size_t bytes() const override { return a_.bytes() + b_.bytes(); }

 private:
  BuiltRecord a_, b_;
};

}  // namespace

void writeDualPacket() {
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
  const RecordStamp stamp = takeRecordStamp();
  a.TimeStamp = b.TimeStamp = stamp.time;

  BuiltRecord builtA, builtB;
  builtA.fields = fieldsOf(a);
  builtA.rec = encodeRecord(builtA.fields);
  builtB.fields = fieldsOf(b);
  builtB.rec = encodeRecord(builtB.fields);
  builtA.stamp = builtB.stamp = stamp;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().sendDataToServer = kEmpty;
  }
  handToWriter(std::make_unique<PendingPair>(std::move(builtA), std::move(builtB)));
}

}  // namespace qx
