// The writer thread: records handed over are stored on it, one after
// another in the order they came, without the caller waiting; past the
// queue's bound a record's overflow runs on the caller instead, so none
// disappears unseen.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "writer/writer_queue.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// What happened to the records, and a gate that holds the writer inside
// store() until the test opens it.
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  bool gateOpen = true;
  std::thread::id storedOn;

  void note(std::string e) {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  void open() {
    std::lock_guard<std::mutex> lk(mu);
    gateOpen = true;
    cv.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 10s, [&] { return events.size() >= n; });
  }
};

class Noted final : public PendingRecord {
 public:
  Noted(Journal& j, std::string name, bool waitAtGate = false)
      : j_(j), name_(std::move(name)), wait_(waitAtGate) {}
  std::vector<const BuiltRecord*> store() override {
    std::unique_lock<std::mutex> lk(j_.mu);
    j_.storedOn = std::this_thread::get_id();
    j_.events.push_back("stored " + name_);
    j_.cv.notify_all();
    if (wait_) j_.cv.wait(lk, [&] { return j_.gateOpen; });
    return {};
  }
  void overflow() override { j_.note("overflow " + name_); }
  size_t bytes() const override { return 100; }

 private:
  Journal& j_;
  std::string name_;
  bool wait_;
};

class WriterQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = settings(); }
  void TearDown() override {
    journal.open();
    stopWriterThreadForTest();
    settings() = saved_;
  }
  void hand(const std::string& name, bool waitAtGate = false) {
    handToWriter(std::make_unique<Noted>(journal, name, waitAtGate));
  }
  Journal journal;
  Settings saved_;
};

TEST_F(WriterQueueTest, WithoutTheThreadTheCallerStoresAtOnce) {
  hand("a");
  EXPECT_EQ(journal.events, std::vector<std::string>{"stored a"});
  EXPECT_EQ(journal.storedOn, std::this_thread::get_id());
}

TEST_F(WriterQueueTest, StoredOnTheWriterInOrderWhileTheCallerGoesOn) {
  startWriterThread();
  journal.gateOpen = false;
  hand("first", /*waitAtGate=*/true);  // holds the writer, as a dead server would
  ASSERT_TRUE(journal.waitFor(1));
  for (int i = 2; i <= 5; ++i) hand(std::to_string(i));  // returns at once
  journal.open();
  ASSERT_TRUE(journal.waitFor(5));
  waitForWriterIdle();
  EXPECT_EQ(journal.events,
            (std::vector<std::string>{"stored first", "stored 2", "stored 3", "stored 4", "stored 5"}));
  EXPECT_NE(journal.storedOn, std::this_thread::get_id());
}

TEST_F(WriterQueueTest, PastTheBoundTheCallerRunsTheOverflow) {
  struct Case {
    size_t records;
    size_t bytes;
  } bounds[] = {{2, 1 << 20}, {100, 250}};  // two records by count, or by bytes
  for (const Case& c : bounds) {
    SCOPED_TRACE(std::to_string(c.records) + " records, " + std::to_string(c.bytes) + " bytes");
    settings().writerQueueRecords = c.records;
    settings().writerQueueBytes = c.bytes;
    journal.events.clear();
    startWriterThread();
    journal.gateOpen = false;
    hand("held", true);
    ASSERT_TRUE(journal.waitFor(1));  // taken off the queue: two places free
    hand("q1");
    hand("q2");
    hand("x1");
    hand("x2");
    EXPECT_EQ(journal.events,
              (std::vector<std::string>{"stored held", "overflow x1", "overflow x2"}));
    journal.open();
    waitForWriterIdle();
    EXPECT_EQ(journal.events, (std::vector<std::string>{"stored held", "overflow x1", "overflow x2",
                                                        "stored q1", "stored q2"}));
    stopWriterThreadForTest();
  }
}

}  // namespace
}  // namespace qx
