#include "clock/clock_thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "clock/clock_setup.h"
#include "common/clock_step.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/thread_priority.h"
#include "state/station_state.h"

namespace qx {
namespace {

struct ClockThread {
  std::mutex mu;  // guards what follows; never held during a run or with the state lock
  std::condition_variable changed;
  bool running = false;
  bool stopping = false;
  bool finished = false;  // the loop has ended: the clock is set
  bool now = false;    // a run was asked for at once, whatever the retry pause
  bool waitingForRequest = false;  // in runtime().clockSetupRequest.take()
  uint64_t started = 0, ended = 0;  // runs so far
  std::thread thread;
};

// Never destroyed: the thread may outlive every static of the process.
ClockThread& clockThread() {
  static auto* t = new ClockThread;
  return *t;
}

bool clockIsSet() {
  std::lock_guard<std::mutex> lk(stateLock());
  return state().systemTimeSet;
}

void clockLoop() {
  setThreadName("clock");
  yieldToTheLoop();
  ClockThread& t = clockThread();
  std::unique_lock<std::mutex> lk(t.mu);
  ++t.started;
  lk.unlock();
  setClockFromTimeSources();
  lk.lock();
  ++t.ended;
  t.changed.notify_all();
  lk.unlock();
  while (!clockIsSet()) {
    lk.lock();
    if (unsetStampsMayGo()) t.now = false;  // what the run was asked for is known
    const auto due = std::chrono::steady_clock::now() + settings().clockRetryPause;
    t.changed.wait_until(lk, due, [&] { return t.stopping || t.now; });
    if (t.stopping) break;
    if (!t.now) {
      // A run asked for since the last run began: by a cycle's clock check
      // (runtime().clockSetupRequest), or at once, or the thread's end.
      t.waitingForRequest = true;
      lk.unlock();
      runtime().clockSetupRequest.take();
      lk.lock();
      t.waitingForRequest = false;
      if (t.stopping) break;
    }
    runtime().clockSetupRequest.lower();
    t.now = false;
    ++t.started;
    lk.unlock();
    initNtpSync();
    lk.lock();
    ++t.ended;
    t.changed.notify_all();
    lk.unlock();
  }
  // Set (or stopping): nobody waits for another run.
  if (!lk.owns_lock()) lk.lock();
  t.finished = true;
  t.changed.notify_all();
}

}  // namespace

void startClockThread() {
  ClockThread& t = clockThread();
  std::lock_guard<std::mutex> lk(t.mu);
  if (t.running) return;
  t.running = true;
  t.stopping = false;
  t.finished = false;
  t.now = t.waitingForRequest = false;
  runtime().clockSetupRequest.lower();  // asked before the thread ran: its first run answers it
  t.thread = std::thread(clockLoop);
}

void runClockSetupNow() {
  ClockThread& t = clockThread();
  std::unique_lock<std::mutex> lk(t.mu);
  if (!t.running || t.finished) return;
  const uint64_t mine = t.started + 1;  // the first run to begin from now on
  t.now = true;
  t.changed.notify_all();
  // Wakes the thread where it waits for a request (it lowers it as its run begins).
  if (t.waitingForRequest) runtime().clockSetupRequest.raise();
  // A run under way that makes the way clear (the clock set, or no time
  // source while the database answers) serves as well.
  t.changed.wait(lk, [&] {
    return t.ended >= mine || t.finished || t.stopping || !t.running ||
           (t.ended > 0 && unsetStampsMayGo());
  });
}

void stopClockThreadForTest() {
  ClockThread& t = clockThread();
  std::thread th;
  {
    std::lock_guard<std::mutex> lk(t.mu);
    if (!t.running) return;
    t.stopping = true;
    t.changed.notify_all();
    th = std::move(t.thread);
  }
  runtime().clockSetupRequest.raise();  // wakes the thread where it waits for a request
  th.join();
  runtime().clockSetupRequest.lower();
  std::lock_guard<std::mutex> lk(t.mu);
  t.running = false;
  t.stopping = false;
  t.finished = false;
  t.now = false;
  t.started = t.ended = 0;
  t.changed.notify_all();
}

}  // namespace qx
