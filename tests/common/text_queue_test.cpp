#include "common/text_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace qx
