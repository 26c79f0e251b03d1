// The waiter of a timer is woken only when it has something to do: the
// acquisition loop arms and stops timer1 around every read.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "common/one_shot_timer.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// Voluntary context switches of thread `tid` of this process so far: each is
// one sleep of that thread, so each wake-up adds one.
long voluntarySwitches(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == "voluntary_ctxt_switches:") {
      long n = 0;
      f >> n;
      return n;
    }
  }
  return -1;
}

TEST(OneShotTimerWake, ArmAndStopOnEveryPassDoNotWakeTheWaiterButAnEarlierDeadlineDoes) {
  OneShotTimer t;
  t.arm(10s);
  std::atomic<pid_t> tid{0};
  std::atomic<int> fired{0};
  std::thread waiter([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    while (t.wait()) ++fired;
  });
  while (tid == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // the waiter is asleep towards the deadline

  const long before = voluntarySwitches(tid);
  ASSERT_GE(before, 0);
  for (int pass = 0; pass < 2000; ++pass) {
    t.arm(10s);
    t.stop();
  }
  t.arm(10s);
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(voluntarySwitches(tid) - before, 2) << "the waiter was woken by the passes";
  EXPECT_EQ(fired, 0);

  // A deadline earlier than the one the waiter sleeps towards wakes it in time.
  t.arm(20ms);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (fired == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fired, 1);

  t.shutdown();
  waiter.join();
}

}  // namespace
}  // namespace qx
