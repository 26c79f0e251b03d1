#include "clock/clock_thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "clock/clock_setup.h"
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
  bool asked = false;  // a run was asked for since the last run began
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
  setClockFromTimeSources();
  while (!clockIsSet()) {
    std::unique_lock<std::mutex> lk(t.mu);
    const auto due = std::chrono::steady_clock::now() + settings().clockRetryPause;
    t.changed.wait_until(lk, due, [&] { return t.stopping; });
    t.changed.wait(lk, [&] { return t.stopping || t.asked; });
    if (t.stopping) return;
    t.asked = false;
    lk.unlock();
    initNtpSync();
  }
}

}  // namespace

void startClockThread() {
  ClockThread& t = clockThread();
  std::lock_guard<std::mutex> lk(t.mu);
  if (t.running) return;
  t.running = true;
  t.stopping = false;
  t.asked = false;
  t.thread = std::thread(clockLoop);
}

void requestClockSetup() {
  ClockThread& t = clockThread();
  std::lock_guard<std::mutex> lk(t.mu);
  if (!t.running || t.asked) return;
  t.asked = true;
  t.changed.notify_all();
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
  th.join();
  std::lock_guard<std::mutex> lk(t.mu);
  t.running = false;
  t.stopping = false;
  t.asked = false;
}

}  // namespace qx
