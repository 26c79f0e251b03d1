// status.json: the status as one JSON object, for plant tools and qxgate-status.
//
//   {"version": "1.67", "started_at": "<iso>", "written_at": "<iso>",
//    "station":  {"link": "up"|"down", "port": "/dev/ttyUSB0"|null,
//                 "seconds_since_last_byte": <s>|null, "bytes_read": <n>},
//    "records":  {"joints_decoded": <n>, "joints_dropped_link_loss": <n>,
//                 "stored_with_unset_clock": <n>,
//                 "stored": {"qxdata": <n>, "sysdata": <n>}},
//    "outbox":   {"waiting": <n>, "oldest_age_seconds": <s>|null, "set_aside": <n>},
//    "database": {"answered_last_cycle": true|false|null, "last_answer_at": <iso>|null,
//                 "last_error": "<masked text>"|null, "last_error_at": <iso>|null},
//    "clock":    {"source": "ntp"|"server"|"unset", "set_at": <iso>|null}}
//
// <iso> is "YYYY-MM-DDThh:mm:ssZ" (UTC); seconds are to the millisecond.
#pragma once

#include <string>

#include "status/status_board.h"

namespace qx {

std::string renderStatusJson(const StatusSnapshot& s);

}  // namespace qx
