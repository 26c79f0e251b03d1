/*
 * Reads a joint message back from JSON through a table made from the message's own field list, and
 * maps end codes to event texts.
 */
#include "record/slot_message.h"

#include <nlohmann/json.hpp>

namespace qx {

namespace {

struct MessageField {
  const char* name;
  std::string QXMessage::*text;
};

#define QX_MESSAGE_FIELD(F, start, source) {#F, &QXMessage::F},
constexpr MessageField kMessageFields[] = {QX_MESSAGE_FIELDS(QX_MESSAGE_FIELD)};
#undef QX_MESSAGE_FIELD

}  // namespace

QXMessage decodeSlotMessage(const std::string& text) {
  QXMessage m;
  // Makes the empty start independent of any defaults QXMessage declares.
  for (const MessageField& f : kMessageFields) (m.*f.text).clear();

  // With exceptions off, a failed parse gives a discarded value, which is not an object and so
  // takes the early return below.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return m;
  for (const MessageField& f : kMessageFields) {
    auto it = j.find(f.name);
    if (it != j.end() && it->is_string()) m.*f.text = it->get<std::string>();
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
