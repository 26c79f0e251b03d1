// The clock set-up: the local zone from the time-zone file, then the system
// date from NTP or, failing that, from the database server.
#pragma once

namespace qx {

// Never runs on two threads at once: a second caller waits for the first to
// finish. REQUIRES: the state lock is not held.
void initNtpSync();

}  // namespace qx
