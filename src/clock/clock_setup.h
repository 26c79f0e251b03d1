// The clock set-up: the local zone from the time-zone file, then the system
// date from NTP or, failing that, from the database server.
#pragma once

namespace qx {

// The whole set-up: setLocalZone(), then setClockFromTimeSources(), as one
// run under the rules of the latter (nothing at all once the date is set).
// REQUIRES: the state lock is not held.
void initNtpSync();

// The zone part: reads the time-zone file, prints its offset lines and
// replaces `loca` as a whole (under the state lock). Start-up runs it before
// the loop, so that the first records carry the file's offset.
// REQUIRES: the state lock is not held.
void setLocalZone();

// The date part: asks NTP, or the database server when NTP fails, and sets
// the system date. Never runs on two threads at once, and never once the
// date has been set: a caller waits for any run in progress to end, then runs
// only if systemTimeSet is still false. The status board learns the outcome:
// where the clock was set from, or why it is still unset. The state lock is
// taken only for short reads and writes, never across the network or `date`.
// REQUIRES: the state lock is not held.
void setClockFromTimeSources();

}  // namespace qx
