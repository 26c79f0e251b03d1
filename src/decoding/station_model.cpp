/*
 * Decodes a P39 value in two independent steps: the leading pair updates the station model under
 * the state lock, then the trailing marker may start the dual-packet writer. A value of any other
 * length than 10 is logged and otherwise ignored.
 */
#include "decoding/station_model.h"

#include <mutex>
#include <string>

#include "common/log.h"
#include "decoding/byte_text.h"
#include "decoding/record_writers.h"
#include "decoding/writer_calls.h"
#include "state/station_state.h"
#include "status/status_board.h"

namespace qx {

void processP39(std::string_view msgByte) {
  std::string_view v = trimNulBytes(msgByte);
  logLine("Trimmed bytes P39", v, v.size());
  if (v.size() != 10) return;

  std::string_view pair = v.substr(0, 2);
  logLine("Substring P39", pair);
  // Copies taken under the lock, so that logging can wait until it is released. An unlisted pair
  // changes nothing, and the earlier model is printed.
  std::string model, dual;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    StationState& s = state();
    if (pair == "11") {
      s.psuModel = "QX-7300", s.dualUse = "YES";
    } else if (pair == "01") {
      s.psuModel = "QX-7300", s.dualUse = "NO";
    } else if (pair == "10" || pair == "00") {
      s.psuModel = "QX-700", s.dualUse = "NO";
    }
    model = s.psuModel;
    dual = s.dualUse;
  }
  logLine("Values", model, dual);

  std::string_view marker = v.substr(8, 2);
  logLine("Substring P39", marker);
  if (marker == "01") {
    logLine("Start of A+B packet messaging");
  } else if (marker == "10") {
    logLine("End of A+B packet messaging");
    statusBoard().noteJointsDecoded(2);  // one joint record per port
    // Runs after the lock's scope has closed, as writers are called without it.
    callWriter(recordWriters().writeDualPacket);
  }
}

}  // namespace qx
