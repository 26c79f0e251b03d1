// The stored records: `Item` (a solder event, collection "qxdata") and
// `SysStat` (a system record, collection "sysdata"). Field order is the stored
// order; each record lists its fields, by declared name, through fieldsOf().
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "record/record_time.h"

namespace qx {

struct Item {
  std::string PCBNo;
  RecordTime TimeStamp{};
  std::string Power;
  std::string TipTemperature;
  std::string TemperatureUnit;
  int32_t SerialNumber = 0;
  std::string MACAddress;
  std::string TipInUse;
  std::string SolderEvent;
  std::string IPAddress;
  std::string Cartridge;
  int32_t JointCount = 0;
  int32_t LotCode = 0;
  int32_t IdleTemp = 0;
};

struct SysStat {
  RecordTime TimeStamp{};
  std::string IPAddress;
  std::string MACAddress;
  std::string Status;
  std::string CartridgeA;
  int32_t SerialNumberA = 0;
  int32_t LotCodeA = 0;
  std::string CartridgeB;
  int32_t SerialNumberB = 0;
  int32_t LotCodeB = 0;
};

using FieldValue = std::variant<std::string, int32_t, RecordTime>;

struct Field {
  const char* name;  // the declared field name, e.g. "PCBNo"
  FieldValue value;
};

using FieldList = std::vector<Field>;

// The record's fields in declared order.
FieldList fieldsOf(const Item& item);
FieldList fieldsOf(const SysStat& stat);

}  // namespace qx
