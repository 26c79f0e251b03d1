#include "record/record_time.h"

#include <cstdio>
#include <mutex>

#include "common/clock_step.h"
#include "state/station_state.h"

namespace qx {
namespace {

RecordClock& clockSeam() {
  static RecordClock c;
  return c;
}

}  // namespace

RecordTime recordTimeFrom(std::chrono::system_clock::time_point now, int32_t offsetSeconds) {
  // floor, not a cast: a reading before 1970 must still drop its fraction
  // toward the earlier second, as the wall clock shows it.
  return std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(offsetSeconds);
}

RecordTime recordTimeStamp() {
  return takeRecordStamp().time;
}

RecordStamp takeRecordStamp() {
  RecordStamp stamp;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    if (state().loca) stamp.zoneOffset = state().loca->offsetSeconds;
    stamp.clockUnset = !state().systemTimeSet;
  }
  // The monotonic time beside the wall reading it goes with.
  stamp.madeAt = std::chrono::steady_clock::now();
  auto now = clockSeam() ? clockSeam()() : std::chrono::system_clock::now();
  stamp.time = recordTimeFrom(now, stamp.zoneOffset);
  return stamp;
}

std::optional<RecordTime> trueRecordTime(const RecordStamp& stamp) {
  if (!stamp.clockUnset) return std::nullopt;
  const std::optional<ClockStep> step = clockStep();
  if (!step) return std::nullopt;
  return RecordTime(
      std::chrono::seconds(trueStampMillis(*step, stamp.madeAt, stamp.zoneOffset) / 1000));
}

int64_t toBsonMillis(RecordTime t) {
  return static_cast<int64_t>(t.time_since_epoch().count()) * 1000;
}

std::string formatRecordTime(RecordTime t) {
  // Calendar arithmetic in chrono, not gmtime: time_t may be 32 bits on the box.
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<std::chrono::seconds> hms{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d +0000 UTC",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

void setRecordClock(RecordClock clock) { clockSeam() = std::move(clock); }

}  // namespace qx
