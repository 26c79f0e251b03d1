/*
 * Turns P01 patterns into changes of the shared joint state, and ends into event records. State
 * changes happen under the state lock; message building, counting, logging and the writer call
 * follow its release. Samples survive an end and are emptied by the next start or a link loss.
 */
#include "decoding/joint_cycle.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>

#include "decoding/byte_text.h"
#include "decoding/message_assembly.h"
#include "decoding/record_writers.h"
#include "common/log.h"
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
  // The first three characters are ignored: "12300110" leaves "00110", event code "5".
  std::string_view pattern = v.substr(3);
  const char* code = endCode(pattern);
  {
    std::lock_guard<std::mutex> lk(stateLock());
    StationState& s = state();
    QXMessage& m = s.rcvdQXmessage;
    // Set for every 8-character value; only the start pattern turns it back to "true".
    m.SolderingStatus = "false";
    if (pattern == "00001") {
      m.SolderingStatus = "true";
      m.Power = "0";
      m.SolderEvent = "7";
      s.tempSliceA.clear();
      s.tempSliceB.clear();
      s.powerSlice.clear();
      s.jointInProgress = true;
    } else if (code != nullptr) {
      m.SolderEvent = code;
      s.jointInProgress = false;
    }
  }
  // Depends on the pattern alone, so an end with no start before it is also recorded.
  if (code != nullptr) {
    createMessageJSON();
    statusBoard().noteJointsDecoded(1);
    callWriter(recordWriters().writeDB);
  }
}

void dropJointAtLinkLoss() {
  bool dropped = false;
  size_t samples = 0;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    StationState& s = state();
    dropped = s.jointInProgress;
    // Measured before the lists are cleared; lengths 40, 0 and 38 report 40.
    samples = std::max({s.tempSliceA.size(), s.tempSliceB.size(), s.powerSlice.size()});
    s.jointInProgress = false;
    s.tempSliceA.clear();
    s.tempSliceB.clear();
    s.powerSlice.clear();
  }
  // The lists are emptied even with no joint in progress, but only a dropped joint is logged and
  // counted.
  if (!dropped) return;
  logLine("Station link lost: joint in progress dropped (" + std::to_string(samples) + " samples)");
  statusBoard().noteJointDroppedAtLinkLoss();
}

}  // namespace qx
