// Records stamped while the clock was unset, with the clock thread, the
// writer, the outbox and its delivery as the gateway runs them: while the
// database and the time server are away such records wait in the outbox;
// when the database answers again, none is sent before the clock set-up the
// delivery asks for has ended, and they go with their true time.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "clock/clock_thread.h"
#include "clock_fixture.h"
#include "mongo/clock_check.h"
#include "outbox/outbox.h"
#include "record/record_time.h"
#include "support/fault_proxy.h"
#include "support/jongodb_server.h"
#include "writer/outbox_send.h"
#include "writer/writer_queue.h"
#include "writer/writers.h"

namespace qx::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using Reply = SntpResponder::Reply;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = steady_clock::now() + timeout;
  while (!done()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The box's clock unset: 1970, running from the test's start.
const steady_clock::time_point kBoot = steady_clock::now();
system_clock::time_point unsetClock() {
  return system_clock::time_point{} +
         std::chrono::duration_cast<system_clock::duration>(steady_clock::now() - kBoot);
}

class TrueTimeGate : public ClockTest {
 protected:
  void SetUp() override {
    ClockTest::SetUp();
    root_.writeFile("/media/data/Time.dat", "\"UTC+0\"");
    settings().clockRetryPause = 60s;  // only the delivery's request runs the set-up again
    settings().ntpDeadline = 5s;
    settings().connectDeadline = 1500ms;
    settings().eventOpDeadline = 1500ms;
    setRecordClock(&unsetClock);
    OutboxOptions o{root_.resolve(kOutboxBoxPath), int64_t{1} << 20, 200ms};
    o.awaitClock = [] {
      if (!databaseAnswers()) return false;
      runClockSetupNow();
      return true;
    };
    box_ = std::make_unique<Outbox>(std::move(o), sendKeptRecords);
    installOutbox(box_.get());
  }
  void TearDown() override {
    stopWriterThreadForTest();
    installOutbox(nullptr);
    box_.reset();
    stopClockThreadForTest();
    setRecordClock(nullptr);
    ClockTest::TearDown();
  }

  std::unique_ptr<Outbox> box_;
};

TEST_F(TrueTimeGate, NoUnsetStampIsSentBeforeTheClockRunThatTheReturningDatabaseCallsFor) {
  JongodbServer db;
  ASSERT_TRUE(db.ok());
  FaultProxy proxy(db.port());
  proxy.setMode(FaultProxy::Mode::Refuse);
  setMongoAddr("mongodb://127.0.0.1:" + std::to_string(proxy.port()) + "/");
  ntp_.setReply(Reply::Silence);

  startClockThread();  // its first run reaches neither source
  ASSERT_TRUE(waitUntil([] { return statusBoard().snapshot().clockSetFailures == 1; }, 10s));
  box_->startDelivery();
  startWriterThread();
  std::vector<int64_t> madeMs;
  for (int n = 1; n <= 3; ++n) {
    {
      std::lock_guard<std::mutex> lk(stateLock());
      state().sendDataToServer = R"({"SolderEvent":"3","JointCount":")" + std::to_string(n) + "\"}";
    }
    madeMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                         system_clock::now().time_since_epoch())
                         .count());
    writeDB();
  }
  waitForWriterIdle();
  EXPECT_EQ(box_->waiting(), 3) << log_.text();  // kept, with no cycle

  // Both back; the time server answers slowly, so the set-up takes a while.
  ntp_.followThisMachinesClock();
  ntp_.setDelay(1500ms);
  ntp_.setReply(Reply::Good);
  proxy.setMode(FaultProxy::Mode::Pass);
  bool sentUnset = false;
  const auto until = steady_clock::now() + 30s;
  size_t stored = 0;
  for (;;) {
    // Counted first: a record stored while the clock was still unset.
    stored = readAll(db.uri(), "logdata", "qxdata").size();
    sentUnset = sentUnset || (stored > 0 && !timeSet());
    if (stored >= 3 || steady_clock::now() > until) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(stored, 3u) << log_.text();
  EXPECT_FALSE(sentUnset) << log_.text();
  EXPECT_EQ(ntp_.queries(), 2);  // the delivery's run, at once, not after the retry pause
  size_t i = 0;
  for (const auto& d : readAll(db.uri(), "logdata", "qxdata")) {
    bson_t b = d.view();
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, &b, "timestamp"));
    EXPECT_NEAR(static_cast<double>(bson_iter_date_time(&it)), static_cast<double>(madeMs.at(i++)),
                2000.0);
  }
  EXPECT_EQ(box_->timeCorrected(), 3);
  EXPECT_EQ(box_->storedWithUnsetClock(), 0);
}

}  // namespace
}  // namespace qx::test
