#include "status/status_json.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "status/status_time.h"

namespace qx {
namespace {

using nlohmann::json;

json instant(const std::optional<SysTime>& t) { return t ? json(isoUtc(*t)) : json(nullptr); }

json seconds(const std::optional<double>& s) {
  return s ? json(std::round(*s * 1000.0) / 1000.0) : json(nullptr);
}

}  // namespace

std::string renderStatusJson(const StatusSnapshot& s) {
  json stored = json::object();
  for (const auto& [collection, n] : s.storedByCollection) stored[collection] = n;
  json j = {
      {"version", s.version},
      {"started_at", isoUtc(s.startedAt)},
      {"written_at", isoUtc(s.takenAt)},
      {"station",
       {{"link", s.linkUp ? "up" : "down"},
        {"port", s.port.empty() ? json(nullptr) : json(s.port)},
        {"seconds_since_last_byte", seconds(s.secondsSinceLastByte)},
        {"bytes_read", s.bytesRead}}},
      {"records",
       {{"joints_decoded", s.jointsDecoded},
        {"joints_dropped_link_loss", s.jointsDroppedLinkLoss},
        {"stored_with_unset_clock", s.storedWithUnsetClock},
        {"time_corrected", s.timeCorrected},
        {"stored", stored}}},
      {"outbox",
       {{"waiting", s.outbox.waiting},
        {"oldest_age_seconds", seconds(s.oldestWaitingSeconds)},
        {"set_aside", s.outbox.setAside},
        {"in_memory", s.outbox.inMemory},
        {"file_problem",
         s.outbox.fileProblem.empty() ? json(nullptr) : json(s.outbox.fileProblem)}}},
      {"database",
       {{"answered_last_cycle", s.databaseAnswered ? json(*s.databaseAnswered) : json(nullptr)},
        {"last_answer_at", instant(s.databaseLastAnswerAt)},
        {"last_error", s.databaseLastError ? json(*s.databaseLastError) : json(nullptr)},
        {"last_error_at", instant(s.databaseLastErrorAt)}}},
      {"clock",
       {{"source", clockSourceName(s.clockSource)},
        {"set_at", instant(s.clockSetAt)},
        {"last_error", s.clockLastError ? json(*s.clockLastError) : json(nullptr)},
        {"last_error_at", instant(s.clockLastErrorAt)},
        {"set_failures", s.clockSetFailures}}},
      {"log", {{"lines_dropped", s.logLinesDropped}}},
  };
  // Invalid UTF-8 (a driver text quoting odd bytes) is replaced, never thrown on.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace qx
