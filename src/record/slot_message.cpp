#include "record/slot_message.h"

#include <nlohmann/json.hpp>

namespace qx {

QXMessage decodeSlotMessage(const std::string& text) {
  QXMessage m;
  std::string* fields[] = {&m.Cartridge,      &m.TipInUse,       &m.Power,
                           &m.IdlePower,      &m.IdleTemp,       &m.TipTemperature,
                           &m.TemperatureUnit, &m.JointCount,    &m.SerialNumber,
                           &m.LotCode,        &m.SolderingStatus, &m.SolderEvent,
                           &m.SystemError};
  static constexpr const char* kNames[] = {
      "Cartridge",      "TipInUse",   "Power",        "IdlePower",      "IdleTemp",
      "TipTemperature", "TemperatureUnit", "JointCount", "SerialNumber", "LotCode",
      "SolderingStatus", "SolderEvent", "SystemError"};
  for (std::string* f : fields) f->clear();

  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return m;
  for (size_t i = 0; i < std::size(kNames); ++i) {
    auto it = j.find(kNames[i]);
    if (it != j.end() && it->is_string()) *fields[i] = it->get<std::string>();
  }
  return m;
}

std::string solderEventText(const std::string& code) {
  if (code == "3") return "PS";
  if (code == "5") return "AB";
  if (code == "51") return "TE";
  if (code == "52") return "TO";
  return "";
}

}  // namespace qx
