// Cycle step 10, after every insert attempt.
#pragma once

namespace qx {

// The heartbeat restart after an insert attempt: restarts timerHeartbeatForOn
// unless writeOnMsgFromHeartbeat is set, then timerHeartbeatForOff unless
// writeOffMsgFromHeartbeat is set. Never waits.
void restartHeartbeatTimers();

}  // namespace qx
