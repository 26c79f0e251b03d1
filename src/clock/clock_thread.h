// The clock thread: the one thread that runs the clock set-up's date part, so
// that neither the acquisition loop nor a database cycle ever waits for NTP,
// the server's time or `date`.
#pragma once

namespace qx {

// Starts the clock thread ("clock"). It tries the time sources at once
// (setClockFromTimeSources: start-up has read the zone already); while the
// clock stays unset it runs the whole set-up again (initNtpSync) once
// settings().clockRetryPause has passed since the last run ended and a run
// has been asked for since that run began. It ends once the clock is set.
// REQUIRES: called once, after the database endpoint has been loaded or tried.
void startClockThread();

// Asks the clock thread for another run (the clock check of a database
// cycle); never waits. Without a clock thread it does nothing.
void requestClockSetup();

// Ends the clock thread, after any run in progress (tests only).
void stopClockThreadForTest();

}  // namespace qx
