#include "status/status_report.h"

#include <cmath>
#include <cstdio>

#include "status/status_time.h"

namespace qx {
namespace {

using nlohmann::json;

// The value at `path` ("station", "link"), or null when any step is missing.
const json& at(const json& j, std::initializer_list<const char*> path) {
  static const json null;
  const json* p = &j;
  for (const char* key : path) {
    if (!p->is_object() || !p->contains(key)) return null;
    p = &(*p)[key];
  }
  return *p;
}

std::string text(const json& v, const char* absent = "-") {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return absent;
  return v.dump();
}

std::string secondsText(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, s < 10 ? "%.1f s" : "%.0f s", s);
  return buf;
}

std::optional<double> ageOf(const json& isoTime, SysTime now) {
  if (!isoTime.is_string()) return std::nullopt;
  auto t = parseIsoUtc(isoTime.get<std::string>());
  if (!t) return std::nullopt;
  return std::chrono::duration<double>(now - *t).count();
}

}  // namespace

StatusVerdict judgeStatus(const json& status, SysTime now, const StatusLimits& limits) {
  StatusVerdict v;
  const auto written = ageOf(at(status, {"written_at"}), now);
  if (!written) {
    v.reasons.push_back("status.json lacks written_at");
  } else if (*written > limits.maxStaleSeconds) {
    v.reasons.push_back("status not rewritten for " + secondsText(*written) +
                        ": is qxgate running?");
  }

  const json& link = at(status, {"station", "link"});
  if (!link.is_string()) {
    v.reasons.push_back("status.json lacks station.link");
  } else if (link != "up") {
    v.reasons.push_back("station link down (port " + text(at(status, {"station", "port"}), "none") +
                        ")");
  }

  const json& waiting = at(status, {"outbox", "waiting"});
  const json& oldest = at(status, {"outbox", "oldest_age_seconds"});
  if (!waiting.is_number()) {
    v.reasons.push_back("status.json lacks outbox.waiting");
  } else if (oldest.is_number() && oldest.get<double>() > limits.maxWaitSeconds) {
    v.reasons.push_back(std::to_string(waiting.get<int64_t>()) +
                        " records waiting for the database, the oldest for " +
                        secondsText(oldest.get<double>()) + " (limit " +
                        secondsText(limits.maxWaitSeconds) + ")");
  }
  const json& inMemory = at(status, {"outbox", "in_memory"});
  if (inMemory.is_number() && inMemory.get<int64_t>() > 0) {
    v.reasons.push_back(std::to_string(inMemory.get<int64_t>()) +
                        " records wait in memory only, a restart would lose them: the outbox file "
                        "cannot take them (" +
                        text(at(status, {"outbox", "file_problem"}), "no reason given") + ")");
  }
  v.ok = v.reasons.empty();
  return v;
}

std::string statusTable(const json& s, SysTime now) {
  std::string out;
  auto row = [&](const char* topic, const std::string& figures) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%-10s", topic);
    out += buf + figures + "\n";
  };

  std::string written = text(at(s, {"written_at"}));
  if (auto age = ageOf(at(s, {"written_at"}), now)) written += " (" + secondsText(*age) + " ago)";
  row("qxgate", text(at(s, {"version"})) + ", started " + text(at(s, {"started_at"})) +
                    ", status of " + written);

  const json& lastByte = at(s, {"station", "seconds_since_last_byte"});
  row("station", "link " + text(at(s, {"station", "link"})) + " on " +
                     text(at(s, {"station", "port"}), "no port") + ", last byte " +
                     (lastByte.is_number() ? secondsText(lastByte.get<double>()) + " ago" : "never") +
                     ", " + text(at(s, {"station", "bytes_read"})) + " bytes read");

  std::string stored;
  const json& byCollection = at(s, {"records", "stored"});
  if (byCollection.is_object()) {
    for (const auto& [collection, n] : byCollection.items()) {
      stored += (stored.empty() ? "" : ", ") + collection + " " + n.dump();
    }
  }
  const json& dropped = at(s, {"records", "joints_dropped_link_loss"});
  row("records",
      text(at(s, {"records", "joints_decoded"})) +
          " joints decoded; stored: " + (stored.empty() ? "-" : stored) +
          (dropped.is_number() && dropped.get<uint64_t>() > 0
               ? "; " + dropped.dump() + " dropped at a station link loss"
               : std::string()) +
          (at(s, {"records", "stored_with_unset_clock"}).is_number() &&
                   at(s, {"records", "stored_with_unset_clock"}).get<uint64_t>() > 0
               ? "; " + at(s, {"records", "stored_with_unset_clock"}).dump() +
                     " stored with the clock unset"
               : std::string()) +
          (at(s, {"records", "time_corrected"}).is_number() &&
                   at(s, {"records", "time_corrected"}).get<uint64_t>() > 0
               ? "; " + at(s, {"records", "time_corrected"}).dump() + " given their true time"
               : std::string()));

  const json& oldest = at(s, {"outbox", "oldest_age_seconds"});
  row("outbox", text(at(s, {"outbox", "waiting"})) + " waiting" +
                    (oldest.is_number() ? ", the oldest for " + secondsText(oldest.get<double>())
                                        : std::string()) +
                    ", " + text(at(s, {"outbox", "set_aside"})) + " set aside" +
                    (at(s, {"outbox", "in_memory"}).is_number() &&
                             at(s, {"outbox", "in_memory"}).get<int64_t>() > 0
                         ? ", " + text(at(s, {"outbox", "in_memory"})) + " in memory only (" +
                               text(at(s, {"outbox", "file_problem"})) + ")"
                         : std::string()));

  const json& answered = at(s, {"database", "answered_last_cycle"});
  std::string db = answered.is_boolean()
                       ? (answered.get<bool>() ? "answered the last cycle" : "did not answer the last cycle")
                       : "no cycle yet";
  if (at(s, {"database", "last_error"}).is_string()) {
    db += "; last error at " + text(at(s, {"database", "last_error_at"})) + ": " +
          text(at(s, {"database", "last_error"}));
  }
  row("database", db);

  const json& setAt = at(s, {"clock", "set_at"});
  std::string clock = text(at(s, {"clock", "source"})) +
                      (setAt.is_string() ? ", set " + setAt.get<std::string>() : std::string());
  const json& failures = at(s, {"clock", "set_failures"});
  if (failures.is_number() && failures.get<int64_t>() > 0) {
    clock += ", failed set-ups: " + failures.dump();
  }
  if (at(s, {"clock", "last_error"}).is_string()) {
    clock += "; last error at " + text(at(s, {"clock", "last_error_at"})) + ": " +
             text(at(s, {"clock", "last_error"}));
  }
  row("clock", clock);

  const json& linesDropped = at(s, {"log", "lines_dropped"});
  if (linesDropped.is_number() && linesDropped.get<double>() > 0) {
    row("log", linesDropped.dump() + " lines dropped while standard output was blocked");
  }
  return out;
}

}  // namespace qx
