#include "record/records.h"

namespace qx {

FieldList fieldsOf(const Item& r) {
  return {
      {"PCBNo", r.PCBNo},
      {"TimeStamp", r.TimeStamp},
      {"Power", r.Power},
      {"TipTemperature", r.TipTemperature},
      {"TemperatureUnit", r.TemperatureUnit},
      {"SerialNumber", r.SerialNumber},
      {"MACAddress", r.MACAddress},
      {"TipInUse", r.TipInUse},
      {"SolderEvent", r.SolderEvent},
      {"IPAddress", r.IPAddress},
      {"Cartridge", r.Cartridge},
      {"JointCount", r.JointCount},
      {"LotCode", r.LotCode},
      {"IdleTemp", r.IdleTemp},
  };
}

FieldList fieldsOf(const SysStat& r) {
  return {
      {"TimeStamp", r.TimeStamp},
      {"IPAddress", r.IPAddress},
      {"MACAddress", r.MACAddress},
      {"Status", r.Status},
      {"CartridgeA", r.CartridgeA},
      {"SerialNumberA", r.SerialNumberA},
      {"LotCodeA", r.LotCodeA},
      {"CartridgeB", r.CartridgeB},
      {"SerialNumberB", r.SerialNumberB},
      {"LotCodeB", r.LotCodeB},
  };
}

}  // namespace qx
