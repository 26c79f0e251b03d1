// The record time stamp: the local wall-clock time of the time-zone file,
// stored as if it were UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qx {

// A record time stamp: whole seconds, as the stored UTC datetime reads them.
using RecordTime = std::chrono::sys_seconds;

// Forms the stamp from the clock reading `now` and the zone offset
// `offsetSeconds` (east of UTC): `now` cut to whole seconds plus the offset.
// E.g. 2020-12-14 08:00:00.7 UTC with +19800 gives 2020-12-14T13:30:00Z.
RecordTime recordTimeFrom(std::chrono::system_clock::time_point now, int32_t offsetSeconds);

// The stamp of a record being built now: reads the clock seam and `loca`
// (under the state lock; an unset zone counts as offset 0).
// REQUIRES: the state lock is not held.
RecordTime recordTimeStamp();

// A record's stamp and how it was taken: whether the box's clock was set,
// the monotonic time of the stamp and the zone offset it used, so that a
// stamp taken with the clock unset can be given its true time once the
// clock is set (common/clock_step.h).
struct RecordStamp {
  RecordTime time{};
  bool clockUnset = false;
  std::chrono::steady_clock::time_point madeAt{};
  int32_t zoneOffset = 0;  // seconds east of UTC
};

// The stamp of a record being built now, with the state of the clock read
// in the same turn of the state lock as the zone.
// REQUIRES: the state lock is not held.
RecordStamp takeRecordStamp();

// The time a stamp taken with the clock unset would have had with the clock
// set, once the clock set-up has set it (common/clock_step.h); nullopt for a
// stamp of a set clock, or while the clock is unset.
std::optional<RecordTime> trueRecordTime(const RecordStamp& stamp);

// The stamp as a BSON UTC datetime: milliseconds since 1970-01-01 UTC.
int64_t toBsonMillis(RecordTime t);

// The print form of a stamp, e.g. "2020-12-14 13:30:00 +0000 UTC".
std::string formatRecordTime(RecordTime t);

// The clock the stamps read. Tests fix it; nullptr restores the system clock.
// REQUIRES: not changed while records are being written on other threads.
using RecordClock = std::function<std::chrono::system_clock::time_point()>;
void setRecordClock(RecordClock clock);

}  // namespace qx
