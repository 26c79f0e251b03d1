#include "decoding/joint_cycle.h"

#include <mutex>

#include "decoding/byte_text.h"
#include "decoding/message_assembly.h"
#include "decoding/record_writers.h"
#include "decoding/writer_calls.h"
#include "state/station_state.h"
#include "status/status_board.h"

namespace qx {
namespace {

// Event code of an end pattern, or nullptr when the pattern is not an end.
const char* endCode(std::string_view pattern) {
  if (pattern == "00010") return "3";   // PS
  if (pattern == "00110") return "5";   // AB
  if (pattern == "01010") return "51";  // TE
  if (pattern == "10010") return "52";  // TO
  return nullptr;
}

}  // namespace

void processP01(std::string_view msgByte) {
  std::string_view v = trimNulBytes(msgByte);
  if (v.size() != 8) return;
  std::string_view pattern = v.substr(3);
  const char* code = endCode(pattern);
  {
    std::lock_guard<std::mutex> lk(stateLock());
    StationState& s = state();
    QXMessage& m = s.rcvdQXmessage;
    m.SolderingStatus = "false";
    if (pattern == "00001") {
      m.SolderingStatus = "true";
      m.Power = "0";
      m.SolderEvent = "7";
      s.tempSliceA.clear();
      s.tempSliceB.clear();
      s.powerSlice.clear();
    } else if (code != nullptr) {
      m.SolderEvent = code;
    }
  }
  if (code != nullptr) {
    createMessageJSON();
    statusBoard().noteJointsDecoded(1);
    callWriter(recordWriters().writeDB);
  }
}

}  // namespace qx
