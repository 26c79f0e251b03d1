#include "supervisor/timer_threads.h"

#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/settings.h"
#include "publishing/writers.h"
#include "state/station_state.h"

namespace qx {
namespace {

std::mutex& threadsMutex() {
  static std::mutex m;
  return m;
}

std::vector<std::thread>& threads() {
  static std::vector<std::thread> t;
  return t;
}

void startThread(void (*body)()) {
  std::lock_guard<std::mutex> lk(threadsMutex());
  threads().emplace_back(body);
}

}  // namespace

void noDataWatcher() {
  while (runtime().timer1.wait()) {
    logLine("Timer 2 fired");
    bool heartbeatWriting;
    {
      std::lock_guard<std::mutex> lk(stateLock());
      heartbeatWriting = state().writeOffMsgFromHeartbeat;
    }
    if (!heartbeatWriting) writeSystemOffMsg();
    std::lock_guard<std::mutex> lk(stateLock());
    state().onPacketSent = false;
  }
}

void powerOnHeartbeat() {
  OneShotTimer& timer = runtime().timerHeartbeatForOn;
  while (timer.wait()) {
    logLine("Heartbeat Timer fired");
    bool powered;
    {
      std::lock_guard<std::mutex> lk(stateLock());
      powered = !state().psuOffFlag;
      if (powered) {
        state().onPacketSent = false;
        state().writeOnMsgFromHeartbeat = true;
      }
    }
    if (powered) {
      writeSystemOnMsg();
      std::lock_guard<std::mutex> lk(stateLock());
      state().writeOnMsgFromHeartbeat = false;
      state().offPacketSent = false;
    }
    timer.arm(settings().heartbeatTimeout);
  }
}

void powerOffHeartbeat() {
  OneShotTimer& timer = runtime().timerHeartbeatForOff;
  while (timer.wait()) {
    logLine("Heartbeat Timer fired");
    bool off;
    {
      std::lock_guard<std::mutex> lk(stateLock());
      off = state().psuOffFlag;
      if (off) {
        state().offPacketSent = false;
        state().writeOffMsgFromHeartbeat = true;
      }
    }
    if (off) {
      writeSystemOffMsg();
      std::lock_guard<std::mutex> lk(stateLock());
      state().writeOffMsgFromHeartbeat = false;
      state().onPacketSent = false;
    }
    timer.arm(settings().heartbeatTimeout);
  }
}

void startNoDataWatcher() { startThread(&noDataWatcher); }

void startHeartbeatThreads() {
  startThread(&powerOnHeartbeat);
  startThread(&powerOffHeartbeat);
}

void stopTimerThreadsForTest() {
  runtime().timer1.shutdown();
  runtime().timerHeartbeatForOn.shutdown();
  runtime().timerHeartbeatForOff.shutdown();
  std::vector<std::thread> toJoin;
  {
    std::lock_guard<std::mutex> lk(threadsMutex());
    toJoin.swap(threads());
  }
  for (auto& t : toJoin) t.join();
}

}  // namespace qx
