// The clock thread: the one thread that runs the clock set-up's date part, so
// that neither the acquisition loop nor a database cycle ever waits for NTP,
// the server's time or `date`.
#pragma once

namespace qx {

// Starts the clock thread ("clock"). It tries the time sources at once
// (setClockFromTimeSources: start-up has read the zone already); while the
// clock stays unset it runs the whole set-up again (initNtpSync) once
// settings().clockRetryPause has passed since the last run ended and a run
// has been asked for since that run began (runtime().clockSetupRequest,
// raised by a connection cycle's clock check; a request raised before the
// thread starts is answered by its first run). It ends once the clock is set.
// REQUIRES: called once, after the database endpoint has been loaded or tried.
void startClockThread();

// Asks the clock thread for a run at once, whatever the retry pause, and
// waits until a run that began after the call has ended, or a run ends that
// lets records stamped with the clock unset go (common/clock_step.h), or the
// thread has ended (the clock is set). Without a clock thread it returns at
// once. Never on the acquisition loop or the writer thread: a run may take
// the NTP deadline and the server-time deadline together.
void runClockSetupNow();

// Ends the clock thread, after any run in progress (tests only).
void stopClockThreadForTest();

}  // namespace qx
