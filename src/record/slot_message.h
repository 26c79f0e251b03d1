// Reading back the joint message that waits in the hand-off slot.
#pragma once

#include <string>

#include "state/station_state.h"

namespace qx {

// Decodes `text` (a JSON object keyed by the QXMessage field names) into a
// QXMessage whose fields all start empty. A field the text does not carry, or
// carries as anything but a string, stays empty; a text that is not a JSON
// object leaves every field empty. Never fails, prints nothing.
QXMessage decodeSlotMessage(const std::string& text);

// The stored event text of a joint's end code: "3" PS, "5" AB, "51" TE,
// "52" TO, anything else "" (whole-text comparison).
std::string solderEventText(const std::string& code);

}  // namespace qx
