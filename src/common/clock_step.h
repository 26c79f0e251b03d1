// The step of the wall clock when the clock set-up set it, and whether
// records stamped before that may be sent as they are.
//
// A box without a real-time clock starts at 1970; the records it stamps
// before the clock set-up sets the date carry that clock. Each such record
// keeps the monotonic time it was stamped at, so once the clock has been set
// its true time follows from the step: the wall time just after the set plus
// the monotonic time between the set and the record.
//
// While no step is known, such a record waits (in the outbox) as long as a
// time source may still answer: it may go as it is only once a clock set-up
// run has ended, since the database was last found unreachable, in which the
// database or NTP answered and still no clock was set (no time source has a
// usable time). Every call is thread-safe and never blocks on I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qx {

struct ClockStep {
  std::chrono::system_clock::time_point wall;  // the wall clock just after the set
  std::chrono::steady_clock::time_point mono;  // the monotonic clock at the same moment
};

// The clock set-up set the clock now. The first step noted stands: the set-up
// never runs again once the clock is set.
void noteClockStep(const ClockStep& step);
void noteClockStepNow();
std::optional<ClockStep> clockStep();

// The "timestamp" (milliseconds, as stored) of a record stamped at monotonic
// time `madeAt` with the zone offset `zoneOffsetSeconds`, had the clock been
// set then: the true wall time cut to whole seconds, plus the offset.
int64_t trueStampMillis(const ClockStep& step, std::chrono::steady_clock::time_point madeAt,
                        int32_t zoneOffsetSeconds);

// A database cycle did not reach the server (a network failure, a time-out,
// no client): records stamped with the clock unset wait again.
void noteDatabaseUnreachable();
// A clock set-up run begins; the value goes to noteClockRunEnded.
uint64_t noteClockRunStarting();
// The run that began with `ticket` ended with the clock still unset;
// `answered`: NTP or the database answered it (no usable time from either).
void noteClockRunEnded(uint64_t ticket, bool answered);
// Whether a record stamped with the clock unset may be sent now: the step is
// known (it is corrected first), or no time source can give the time while
// the database answers (it goes as it is).
bool unsetStampsMayGo();

// Tests only: no step, no run, the database not yet found unreachable.
void resetClockStepForTest();

}  // namespace qx
