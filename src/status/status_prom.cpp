#include "status/status_prom.h"

#include <cinttypes>
#include <cstdio>

#include "status/status_time.h"

namespace qx {
namespace {

class PromText {
 public:
  void family(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n";
    text_ += std::string("# TYPE ") + name + " " + type + "\n";
  }
  void sample(const std::string& name, uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIu64, v);
    text_ += name + " " + buf + "\n";
  }
  void sample(const std::string& name, int64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64, v);
    text_ += name + " " + buf + "\n";
  }
  void sample(const std::string& name, double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    text_ += name + " " + buf + "\n";
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

std::string labelled(const char* name, const char* label, const std::string& value) {
  return std::string(name) + "{" + label + "=" + promLabelValue(value) + "}";
}

}  // namespace

std::string promLabelValue(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string renderStatusProm(const StatusSnapshot& s) {
  PromText p;
  p.family("qxgate_info", "gauge", "Version of the running gateway.");
  p.sample(labelled("qxgate_info", "version", s.version), int64_t{1});
  p.family("qxgate_start_time_seconds", "gauge", "When the gateway started, since the epoch.");
  p.sample("qxgate_start_time_seconds", unixSeconds(s.startedAt));

  p.family("qxgate_station_link_up", "gauge", "1 while the station's serial port is open and reads.");
  p.sample(labelled("qxgate_station_link_up", "port", s.port), int64_t{s.linkUp ? 1 : 0});
  p.family("qxgate_station_last_byte_age_seconds", "gauge",
           "Seconds since the station's last byte was read.");
  if (s.secondsSinceLastByte) p.sample("qxgate_station_last_byte_age_seconds", *s.secondsSinceLastByte);
  p.family("qxgate_station_read_bytes_total", "counter", "Bytes read from the station.");
  p.sample("qxgate_station_read_bytes_total", s.bytesRead);

  p.family("qxgate_joints_decoded_total", "counter", "Joint records decoded from the station.");
  p.sample("qxgate_joints_decoded_total", s.jointsDecoded);
  p.family("qxgate_joints_dropped_link_loss_total", "counter",
           "Joints in progress dropped because the station's line broke.");
  p.sample("qxgate_joints_dropped_link_loss_total", s.jointsDroppedLinkLoss);
  p.family("qxgate_records_unset_clock_total", "counter",
           "Records stored while stamped with the box's clock unset (their time stamps are the box's clock, not the real time).");
  p.sample("qxgate_records_unset_clock_total", s.storedWithUnsetClock);
  p.family("qxgate_records_time_corrected_total", "counter",
           "Records stored that were stamped while the box's clock was unset and given their true "
           "time once it was set.");
  p.sample("qxgate_records_time_corrected_total", s.timeCorrected);
  p.family("qxgate_records_stored_total", "counter", "Records this gateway stored in the database, by collection.");
  for (const auto& [collection, n] : s.storedByCollection) {
    p.sample(labelled("qxgate_records_stored_total", "collection", collection), n);
  }

  p.family("qxgate_outbox_records_waiting", "gauge", "Records waiting in the outbox.");
  p.sample("qxgate_outbox_records_waiting", s.outbox.waiting);
  p.family("qxgate_outbox_oldest_record_age_seconds", "gauge",
           "Age of the oldest record waiting in the outbox; 0 when none waits.");
  p.sample("qxgate_outbox_oldest_record_age_seconds", s.oldestWaitingSeconds.value_or(0.0));
  p.family("qxgate_outbox_records_set_aside", "gauge",
           "Records the database refused for good, set aside in the outbox.");
  p.sample("qxgate_outbox_records_set_aside", s.outbox.setAside);
  p.family("qxgate_outbox_records_in_memory", "gauge",
           "Records waiting in memory only, because the outbox file cannot take them; a restart loses them.");
  p.sample("qxgate_outbox_records_in_memory", s.outbox.inMemory);

  p.family("qxgate_database_up", "gauge", "1 when the database answered the last cycle.");
  if (s.databaseAnswered) p.sample("qxgate_database_up", int64_t{*s.databaseAnswered ? 1 : 0});
  p.family("qxgate_database_last_answer_time_seconds", "gauge",
           "When the database last answered, since the epoch.");
  if (s.databaseLastAnswerAt) {
    p.sample("qxgate_database_last_answer_time_seconds", unixSeconds(*s.databaseLastAnswerAt));
  }
  p.family("qxgate_database_last_error_time_seconds", "gauge",
           "When a database cycle last failed, since the epoch.");
  if (s.databaseLastErrorAt) {
    p.sample("qxgate_database_last_error_time_seconds", unixSeconds(*s.databaseLastErrorAt));
  }

  p.family("qxgate_clock_source", "gauge", "1 for where the clock was set from, 0 for the others.");
  for (ClockSource c : {ClockSource::Ntp, ClockSource::Server, ClockSource::Unset}) {
    p.sample(labelled("qxgate_clock_source", "source", clockSourceName(c)),
             int64_t{c == s.clockSource ? 1 : 0});
  }
  p.family("qxgate_clock_set_time_seconds", "gauge", "When the clock was last set, since the epoch.");
  if (s.clockSetAt) p.sample("qxgate_clock_set_time_seconds", unixSeconds(*s.clockSetAt));
  p.family("qxgate_clock_set_failures_total", "counter",
           "Clock set-ups that left the clock unset (no time source, or date failed).");
  p.sample("qxgate_clock_set_failures_total", s.clockSetFailures);

  p.family("qxgate_log_lines_dropped_total", "counter",
           "Log lines dropped because standard output took none.");
  p.sample("qxgate_log_lines_dropped_total", s.logLinesDropped);
  return p.text();
}

}  // namespace qx
