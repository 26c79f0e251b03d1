#include "common/text_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qx {
namespace {

using namespace std::chrono_literals;

TEST(TextQueue, FirstInFirstOutWithLength) {
  TextQueue q(3);
  q.push("a");
  q.push("b");
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.pop(), "a");
  EXPECT_EQ(q.pop(), "b");
  EXPECT_EQ(q.size(), 0u);
}

// The texts go round a ring of slots: order and length hold across many
// turns, with texts long enough to live outside the string itself.
TEST(TextQueue, OrderHoldsAsTheSlotsComeRoundAgain) {
  TextQueue q(3);
  int next = 0, expected = 0;
  auto text = [](int i) { return std::string(static_cast<size_t>(i % 40), 'x') + std::to_string(i); };
  for (int round = 0; round < 50; ++round) {
    const size_t in = 1 + static_cast<size_t>(round) % 3;
    for (size_t k = 0; k < in; ++k) q.push(text(next++));
    EXPECT_EQ(q.size(), in);
    for (size_t k = 0; k < in; ++k) EXPECT_EQ(q.pop(), text(expected++));
  }
  q.push("left");
  q.clear();
  EXPECT_EQ(q.size(), 0u);
  q.push("after");
  EXPECT_EQ(q.pop(), "after");
}

// The calls that never wait: a full queue gives way at its oldest text, in
// order round the ring, each text with its mark, and an empty one gives
// nothing and leaves `out` be.
TEST(TextQueue, PushDroppingOldestAndTryPopNeverWait) {
  TextQueue q(3);
  std::string out = "untouched";
  EXPECT_FALSE(q.tryPop(out));
  EXPECT_EQ(out, "untouched");
  for (size_t i = 0; i < 7; ++i) q.pushDroppingOldest(std::to_string(i), 10 * i);
  EXPECT_EQ(q.size(), 3u);
  size_t mark = 0;
  for (size_t want : {4u, 5u, 6u}) {  // each text with its own mark
    ASSERT_TRUE(q.tryPop(out, &mark));
    EXPECT_EQ(out, std::to_string(want));
    EXPECT_EQ(mark, 10 * want);
  }
  EXPECT_FALSE(q.tryPop(out));
  q.push("plain");  // a text push() put in has no mark
  ASSERT_TRUE(q.tryPop(out, &mark));
  EXPECT_EQ(mark, TextQueue::kNoMark);

  // A text pushed this way wakes a pop() that waits for one.
  std::thread consumer([&] { out = q.pop(); });
  std::this_thread::sleep_for(20ms);
  q.pushDroppingOldest("woken");
  consumer.join();
  EXPECT_EQ(out, "woken");
}

TEST(TextQueue, PushWaitsWhileFullAndPopWaitsWhileEmpty) {
  TextQueue q(1);
  q.push("first");
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.push("second");
    pushed = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.pop(), "first");
  producer.join();
  EXPECT_TRUE(pushed);

  EXPECT_EQ(q.pop(), "second");
  std::atomic<bool> popped{false};
  std::thread consumer([&] {
    EXPECT_EQ(q.pop(), "third");
    popped = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(popped);
  q.push("third");
  consumer.join();
  EXPECT_TRUE(popped);
}

// Wake-ups go out only to threads that sleep, so a wake-up lost between a
// waiter and a notifier would leave a thread asleep for good: here that
// would hang the test rather than fail it.
TEST(TextQueue, ManyProducersAndConsumersThroughATinyQueueAllFinish) {
  constexpr int kThreads = 4, kEach = 2000;
  TextQueue q(2);
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&q, t] {
      for (int i = 0; i < kEach; ++i) q.push(std::to_string(t * kEach + i));
    });
    threads.emplace_back([&q, &sum] {
      for (int i = 0; i < kEach; ++i) sum += std::stol(q.pop());
    });
  }
  for (std::thread& th : threads) th.join();
  const long n = kThreads * kEach;
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
  EXPECT_EQ(q.size(), 0u);
}

TEST(TextQueue, KeepsBinaryTextWhole) {
  TextQueue q(2);
  std::string chunk(2048, '\0');
  chunk[0] = 'P';
  q.push(chunk);
  EXPECT_EQ(q.pop(), chunk);
}

TEST(Semaphore, SingleTokenBlocksASecondTakerUntilGivenBack) {
  Semaphore s;
  s.take();
  std::atomic<bool> taken{false};
  std::thread other([&] {
    s.take();
    taken = true;
    s.give();
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(taken);
  s.give();
  other.join();
  EXPECT_TRUE(taken);
}

TEST(Semaphore, ManyTakersEachHoldTheTokenAlone) {
  Semaphore s;
  int holders = 0, most = 0, rounds = 0;  // changed only with the token
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        s.take();
        most = std::max(most, ++holders);
        ++rounds;
        --holders;
        s.give();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(rounds, 8000);
}

}  // namespace
}  // namespace qx
