/*
 * Runs one loop per power-detection timer: each wait that returns true leads to one expiry
 * handler, which updates flags in the shared station state and may write a system-on or system-off
 * record. The handlers take the state lock only around the flags and release it for the write, so
 * other threads can change state in between. Heartbeat loops re-arm their timer after each expiry;
 * the no-data loop leaves that to others.
 */
#include "supervisor/timer_threads.h"

#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/settings.h"
#include "writer/writers.h"
#include "state/station_state.h"

namespace qx {
namespace {

std::mutex& threadsMutex() {
  static std::mutex m;
  return m;
}

// Never destroyed: the threads run for the life of the process, and a joinable
// std::thread destroyed at exit would abort it.
std::vector<std::thread>& threads() {
  static auto* t = new std::vector<std::thread>;
  return *t;
}

void startThread(void (*body)()) {
  std::lock_guard<std::mutex> lk(threadsMutex());
  threads().emplace_back(body);
}

}  // namespace

void onNoDataExpiry() {
  logLine("Timer 2 fired");
  bool heartbeatWriting;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    // True while the power-off heartbeat is writing its own off record; a second one is then
    // skipped, but onPacketSent is still cleared below.
    heartbeatWriting = state().writeOffMsgFromHeartbeat;
  }
  if (!heartbeatWriting) writeSystemOffMsg();
  std::lock_guard<std::mutex> lk(stateLock());
  state().onPacketSent = false;
}

void onPowerOnHeartbeatExpiry() {
  logLine("Heartbeat Timer fired");
  {
    std::lock_guard<std::mutex> lk(stateLock());
    // Returning here skips only this record: the loop still re-arms, so the heartbeat resumes once
    // power is back.
    if (state().psuOffFlag) return;
    state().onPacketSent = false;
    state().writeOnMsgFromHeartbeat = true;
  }
  writeSystemOnMsg();
  std::lock_guard<std::mutex> lk(stateLock());
  state().writeOnMsgFromHeartbeat = false;
  state().offPacketSent = false;
}

void onPowerOffHeartbeatExpiry() {
  logLine("Heartbeat Timer fired");
  {
    std::lock_guard<std::mutex> lk(stateLock());
    if (!state().psuOffFlag) return;
    state().offPacketSent = false;
    state().writeOffMsgFromHeartbeat = true;
  }
  writeSystemOffMsg();
  std::lock_guard<std::mutex> lk(stateLock());
  state().writeOffMsgFromHeartbeat = false;
  state().onPacketSent = false;
}

void noDataWatcher() {
  setThreadName("no-data");
  while (runtime().timer1.wait()) onNoDataExpiry();
}

void powerOnHeartbeat() {
  setThreadName("heartbeat-on");
  while (runtime().timerHeartbeatForOn.wait()) {
    onPowerOnHeartbeatExpiry();
    // Armed after the handler, so time spent writing adds to the interval between records.
    runtime().timerHeartbeatForOn.arm(settings().heartbeatTimeout);
  }
}

void powerOffHeartbeat() {
  setThreadName("heartbeat-off");
  while (runtime().timerHeartbeatForOff.wait()) {
    onPowerOffHeartbeatExpiry();
    runtime().timerHeartbeatForOff.arm(settings().heartbeatTimeout);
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
    // Swapping the list out lets the joins run without the mutex and leaves nothing to join twice.
    toJoin.swap(threads());
  }
  for (auto& t : toJoin) t.join();
}

}  // namespace qx
