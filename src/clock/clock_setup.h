// The clock set-up: the local zone from the time-zone file, then the system
// date from NTP or, failing that, from the database server.
#pragma once

namespace qx {

// Replaces `loca` on every run. Never runs on two threads at once: a caller
// that arrives while another thread runs it waits for that run to end, then
// runs it again only if the date is still unset (systemTimeSet false). The
// state lock is taken only for short reads and writes, never across the
// file, network or `date` work.
// REQUIRES: the state lock is not held.
void initNtpSync();

}  // namespace qx
