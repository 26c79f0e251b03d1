// The three threads of power detection. Each waits on its own timer for ever:
//  - no-data watcher (timer1): the station sent nothing for a whole read;
//  - power-on heartbeat (timerHeartbeatForOn): a system-on record while powered;
//  - power-off heartbeat (timerHeartbeatForOff): a system-off record while off.
// The acquisition loop starts them once, the first time it finds the port open.
#pragma once

namespace qx {

// Bodies of the threads; each returns only when its timer is shut down.
void noDataWatcher();
void powerOnHeartbeat();
void powerOffHeartbeat();

// What each thread does with one expiry of its timer (the heartbeats re-arm
// their own timer afterwards). REQUIRES: the state lock is not held.
void onNoDataExpiry();
void onPowerOnHeartbeatExpiry();
void onPowerOffHeartbeatExpiry();

// Start the no-data watcher; start the power-on, then the power-off heartbeat.
void startNoDataWatcher();
void startHeartbeatThreads();

// Tests only: shuts the three timers down and joins every thread started
// above. The running system never stops them.
void stopTimerThreadsForTest();

}  // namespace qx
