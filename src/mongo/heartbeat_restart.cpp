// The heartbeat restart every insert attempt makes.
#include <mutex>

#include "mongo/heartbeat_restart.h"
#include "state/station_state.h"

namespace qx {

void restartHeartbeatTimers() {
  bool restartOn, restartOff;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    restartOn = !state().writeOnMsgFromHeartbeat;
    restartOff = !state().writeOffMsgFromHeartbeat;
  }
  // A heartbeat thread inside its own write re-arms its timer afterwards;
  // restarting it here would only push that thread's next turn around.
  if (restartOn) runtime().timerHeartbeatForOn.restart(settings().heartbeatTimeout);
  if (restartOff) runtime().timerHeartbeatForOff.restart(settings().heartbeatTimeout);
}

}  // namespace qx
