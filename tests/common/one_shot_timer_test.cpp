#include "common/one_shot_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qx {
namespace {

using namespace std::chrono_literals;

TEST(OneShotTimer, ExpiryWithNoWaiterIsHeldForTheNextWait) {
  OneShotTimer t;
  t.arm(10ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(t.expiryHeld());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.wait());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);  // at once, not after a deadline
  EXPECT_FALSE(t.expiryHeld());
}

TEST(OneShotTimer, AtMostOneExpiryIsHeld) {
  OneShotTimer t;
  t.arm(1ms);
  std::this_thread::sleep_for(10ms);
  t.arm(1ms);  // the first expiry is held, the re-arm expires again
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(t.wait());
  // Only one was held: a second wait must block until shut down.
  std::atomic<bool> second{false};
  std::thread waiter([&] { second = t.wait(); });
  std::this_thread::sleep_for(30ms);
  t.shutdown();
  waiter.join();
  EXPECT_FALSE(second);
}

TEST(OneShotTimer, ArmAndStopDoNotWithdrawAHeldExpiry) {
  for (bool useStop : {false, true}) {
    SCOPED_TRACE(useStop ? "stop" : "arm");
    OneShotTimer t;
    t.arm(1ms);
    std::this_thread::sleep_for(10ms);
    if (useStop) {
      t.stop();
    } else {
      t.arm(10s);
    }
    EXPECT_TRUE(t.expiryHeld());
    EXPECT_TRUE(t.wait());
  }
}

TEST(OneShotTimer, StopBeforeTheDeadlinePreventsTheExpiry) {
  OneShotTimer t;
  t.arm(300ms);
  t.stop();
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(t.expiryHeld());
}

TEST(OneShotTimer, WaiterWakesAtTheDeadline) {
  OneShotTimer t;
  t.arm(30ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.wait());
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 25ms);
  EXPECT_LT(waited, 1s);
}

TEST(OneShotTimer, ReArmWhileWaitingMovesTheDeadline) {
  OneShotTimer t;
  t.arm(300ms);
  std::atomic<bool> fired{false};
  std::thread waiter([&] { fired = t.wait(); });
  std::this_thread::sleep_for(5ms);
  t.arm(1000ms);
  std::this_thread::sleep_for(500ms);  // past the first deadline, before the second
  EXPECT_FALSE(fired);
  waiter.join();
  EXPECT_TRUE(fired);
}

TEST(OneShotTimer, RestartDiscardsAHeldExpiryWithoutBlockingWhileAnotherThreadWaits) {
  OneShotTimer t;
  t.arm(1ms);
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(t.expiryHeld());
  t.restart(10s);  // discards the held one
  EXPECT_FALSE(t.expiryHeld());

  std::atomic<bool> fired{false};
  std::thread waiter([&] { fired = t.wait(); });
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  t.restart(500ms);  // must not wait for the waiter, which wakes 500 ms from now
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  waiter.join();
  EXPECT_TRUE(fired);
}

TEST(OneShotTimer, RestartRacingAnExpiryNeverLosesOrDuplicatesTheWaitersExpiry) {
  // Each round: the waiter takes either the original expiry or the restarted
  // one; it must wake exactly once and the timer must hold nothing afterwards.
  for (int round = 0; round < 200; ++round) {
    OneShotTimer t;
    t.arm(1ms);
    std::atomic<int> wakes{0};
    std::thread waiter([&] {
      if (t.wait()) ++wakes;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(round % 3 * 500));
    t.restart(2ms);
    waiter.join();
    EXPECT_EQ(wakes, 1);
    t.stop();
    std::this_thread::sleep_for(3ms);
    // Either the restarted deadline was stopped in time or its expiry is held;
    // never more than one.
    if (t.expiryHeld()) {
      EXPECT_TRUE(t.wait());
    }
    EXPECT_FALSE(t.expiryHeld());
  }
}

}  // namespace
}  // namespace qx
