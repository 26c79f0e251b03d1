// The clock set-up: the local zone from the time-zone file, then the system
// date from NTP or, failing that, from the database server.
#pragma once

namespace qx {

// Replaces `loca` on every run. Never runs on two threads at once, and never
// once the date has been set: a caller waits for any run in progress to end,
// then runs only if systemTimeSet is still false. After a run that left the
// clock unset, the next run comes no sooner than settings().clockRetryPause
// later; a call before then returns at once. The first run is never held. The
// state lock is taken only for short reads and writes, never across the
// file, network or `date` work.
// REQUIRES: the state lock is not held.
void initNtpSync();

// Forgets when the last run failed, so the next call runs (tests only).
void resetClockSetupPacingForTest();

}  // namespace qx
