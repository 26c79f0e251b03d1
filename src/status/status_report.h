// What qxgate-status makes of status.json: a short table for a person and a
// verdict for a plant's monitoring.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "status/status_board.h"

namespace qx {

struct StatusLimits {
  double maxWaitSeconds = 600;   // oldest outbox record older than this: not OK
  double maxStaleSeconds = 60;   // status not rewritten for this long: the daemon is not running
};

struct StatusVerdict {
  bool ok = false;
  std::vector<std::string> reasons;  // why not OK, one phrase each
};

// OK when the status is fresh, the station link is up and no record has
// waited in the outbox longer than the limit. A document that lacks what is
// judged is not OK ("status.json lacks ...").
StatusVerdict judgeStatus(const nlohmann::json& status, SysTime now, const StatusLimits& limits);

// The status as a few lines "<topic>  <figures>", each ending in "\n".
std::string statusTable(const nlohmann::json& status, SysTime now);

}  // namespace qx
