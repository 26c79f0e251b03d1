// The clock set-up end to end: NTP from a local responder, the fallback to
// the database server's "hostInfo" time (python3-mockupdb), the `date` shim
// that records what would have set the clock, the rule that the set-up
// never runs on two threads at once, and the clock thread that retries it.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "clock/clock_setup.h"
#include "clock/clock_thread.h"
#include "clock_fixture.h"
#include "mongo/clock_check.h"
#include "writer/writers.h"
#include "support/jongodb_server.h"
#include "support/mockupdb_server.h"

namespace qx::test {
namespace {

using namespace std::chrono_literals;
using Reply = SntpResponder::Reply;
using Calls = std::vector<std::vector<std::string>>;

const std::vector<std::string> kUtcZoneLines = {"0 0 0", "tZone, offsetVal, tOffset:  UTC+0 0 0"};

class ClockSetupTest : public ClockTest {
 protected:
  void SetUp() override {
    ClockTest::SetUp();
    root_.writeFile("/media/data/Time.dat", "\"UTC+0\"");
  }
  static std::string refusedUri() {
    return "mongodb://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/";
  }
};

TEST_F(ClockSetupTest, NtpTimeSetsTheDateAndTheServerIsNotAsked) {
  // The second instant lies past the NTP era change of 2036.
  for (auto [when, text] : {std::pair{utc(2020, 12, 14, 12, 46, 40, 250), "2020-12-14 12:46:40"},
                            std::pair{utc(2040, 2, 1, 10, 0, 0, 250), "2040-02-01 10:00:00"}}) {
    SCOPED_TRACE(text);
    clearTimeSet();
    log_.clear();
    setMongoAddr(refusedUri());  // asking it would print "connection refused"
    ntp_.setServerTime(when);

    initNtpSync();

    EXPECT_EQ(shim_.calls().back(), (std::vector<std::string>{"--set", text}));
    EXPECT_TRUE(timeSet());
    EXPECT_EQ(log_.lines(), kUtcZoneLines);
    std::lock_guard<std::mutex> lk(stateLock());
    EXPECT_LT(std::chrono::abs(state().ntpTime - when), std::chrono::milliseconds(200));
    EXPECT_FALSE(state().err.has_value());
  }
  EXPECT_EQ(ntp_.queries(), 2);
  EXPECT_EQ(shim_.calls().size(), 2u);
}

TEST_F(ClockSetupTest, RejectedOrMissingNtpReplyFallsBackToServerTime) {
  MockupdbServer db(MockupdbServer::Mode::Time, 1607950000123);
  ASSERT_TRUE(db.ok());
  setMongoAddr(db.uri());
  ntp_.setServerTime(utc(2031, 1, 1, 0, 0, 0));  // never used: every reply is rejected

  size_t runs = 0;
  for (Reply kind : {Reply::WrongMode, Reply::ZeroStratum, Reply::BadOriginate, Reply::AlarmLeap,
                     Reply::ZeroTransmit, Reply::Silence}) {
    SCOPED_TRACE(static_cast<int>(kind));
    clearTimeSet();
    log_.clear();
    ntp_.setReply(kind);

    initNtpSync();

    ASSERT_EQ(shim_.calls().size(), ++runs);
    EXPECT_EQ(shim_.calls().back(), (std::vector<std::string>{"--set", "2020-12-14 12:46:40"}));
    EXPECT_TRUE(timeSet());
    EXPECT_EQ(log_.lines(), kUtcZoneLines);  // nothing about the NTP failure
  }
  EXPECT_EQ(ntp_.queries(), 6);
}

TEST_F(ClockSetupTest, UnreachableNtpServerFallsBackToServerTime) {
  MockupdbServer db(MockupdbServer::Mode::Time, 1607950000123);
  ASSERT_TRUE(db.ok());
  setMongoAddr(db.uri());
  ::setenv("QXGATE_NTP_SERVER", ("127.0.0.1:" + std::to_string(unusedLoopbackPort())).c_str(), 1);
  reloadSandboxFromEnvironment();

  initNtpSync();

  EXPECT_EQ(shim_.calls(), (Calls{{"--set", "2020-12-14 12:46:40"}}));
  EXPECT_TRUE(timeSet());
}

TEST_F(ClockSetupTest, BothSourcesFailingLeavesTheClockUnsetAndTheNextCycleRetries) {
  ntp_.setReply(Reply::Silence);
  setMongoAddr(refusedUri());

  initNtpSync();  // as the clock thread runs it
  EXPECT_FALSE(timeSet());
  {
    std::lock_guard<std::mutex> lk(stateLock());
    ASSERT_TRUE(state().err.has_value());
    EXPECT_EQ(log_.lines().back(), state().err->message);  // the driver's error text
    StatusSnapshot s = statusBoard().snapshot();
    EXPECT_EQ(s.clockSource, ClockSource::Unset);
    EXPECT_EQ(s.clockLastError, "no time source: sntp: no reply within the deadline; database: " +
                                    state().err->message);
  }

  ntp_.setReply(Reply::Good);
  ntp_.setServerTime(utc(2021, 3, 4, 5, 6, 7, 500));
  initNtpSync();  // the next run is the whole set-up again
  EXPECT_EQ(ntp_.queries(), 2);
  EXPECT_EQ(shim_.calls(), (Calls{{"--set", "2021-03-04 05:06:07"}}));

  initNtpSync();  // set: not run again
  EXPECT_EQ(ntp_.queries(), 2);
  int summaries = 0;
  for (const auto& l : log_.lines()) summaries += l.rfind("tZone, ", 0) == 0;
  EXPECT_EQ(summaries, 2);
}

// Two threads entering the set-up at once: the second waits for the first
// and then runs only if the clock is still unset.
TEST_F(ClockSetupTest, TwoThreadsAtOnceRunTheSetUpOnceWhenItSucceeds) {
  settings().ntpDeadline = std::chrono::seconds(3);
  ntp_.setDelay(std::chrono::milliseconds(400));  // keeps the first run busy
  ntp_.setServerTime(utc(2020, 12, 14, 12, 46, 40, 100));

  std::thread a(initNtpSync), b(initNtpSync);
  a.join();
  b.join();

  EXPECT_EQ(ntp_.queries(), 1);
  EXPECT_EQ(shim_.calls(), (Calls{{"--set", "2020-12-14 12:46:40"}}));
  EXPECT_EQ(log_.lines(), kUtcZoneLines);
}

// A caller that found the clock unset just before another thread's run set
// it arrives after that run has ended: it must not set the clock a second
// time.
TEST_F(ClockSetupTest, LateCallerAfterASuccessfulRunDoesNothing) {
  ntp_.setServerTime(utc(2020, 12, 14, 12, 46, 40, 100));
  initNtpSync();
  ASSERT_TRUE(timeSet());
  log_.clear();

  initNtpSync();

  EXPECT_EQ(ntp_.queries(), 1);
  EXPECT_EQ(shim_.calls().size(), 1u);
  EXPECT_EQ(log_.text(), "");
}

TEST_F(ClockSetupTest, TwoThreadsAtOnceRunTheSetUpInTurnWhileItFails) {
  ntp_.setReply(Reply::Silence);  // each run waits its NTP deadline, then fails
  setMongoAddr("");

  std::thread a(initNtpSync), b(initNtpSync);
  a.join();
  b.join();

  EXPECT_EQ(ntp_.queries(), 2);
  EXPECT_TRUE(shim_.calls().empty());
  std::vector<std::string> twice = kUtcZoneLines;
  twice.insert(twice.end(), kUtcZoneLines.begin(), kUtcZoneLines.end());
  EXPECT_EQ(log_.lines(), twice);  // one run after the other, never interleaved
}

// Waits until `done` holds, for at most `timeout`; false when it never did.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The clock thread as start-up leaves it, answering the cycles' clock check;
// ended again however the test ends.
struct ClockThreadRunning {
  ClockThreadRunning() { startClockThread(); }
  ~ClockThreadRunning() { stopClockThreadForTest(); }
};

// With both time sources failing, a station at full rate: had each joint's
// cycle run the whole set-up (the NTP wait included), the loop would fall
// further behind with each joint. The set-up runs on the clock thread, paced,
// so joints are stored promptly with the clock as it is, and once NTP answers
// the next attempt sets the clock.
TEST_F(ClockSetupTest, FailedSetUpsArePacedAndJointsKeepUp) {
  using namespace std::chrono;
  JongodbServer db;  // no "hostInfo": the server-time fallback fails
  ASSERT_TRUE(db.ok());
  setMongoAddr(db.uri());
  settings().ntpDeadline = milliseconds(500);
  settings().clockRetryPause = seconds(2);
  ntp_.setReply(Reply::Silence);

  ClockThreadRunning clock;  // the start-up attempt runs at once
  ASSERT_TRUE(waitUntil([] { return statusBoard().snapshot().clockSetFailures == 1; }, 10s));

  const milliseconds period(100);  // a joint every 100 ms
  const int joints = 60, ntpBackAt = 30;
  int queriesWhenNtpCameBack = -1;
  milliseconds worstLag(0);
  const auto t0 = steady_clock::now();
  for (int i = 0; i < joints; ++i) {
    const auto endOfJoint = t0 + i * period;
    std::this_thread::sleep_until(endOfJoint);
    if (i == ntpBackAt) {
      queriesWhenNtpCameBack = ntp_.queries();
      ntp_.setServerTime(utc(2021, 3, 4, 5, 6, 7, 500));
      ntp_.setReply(Reply::Good);
    }
    {
      std::lock_guard<std::mutex> lk(stateLock());
      state().sendDataToServer = R"({"SolderEvent":"3","JointCount":")" + std::to_string(i) + "\"}";
    }
    writeDB();
    worstLag = std::max(worstLag, duration_cast<milliseconds>(steady_clock::now() - endOfJoint));
  }

  EXPECT_EQ(readAll(db.uri(), "logdata", "qxdata").size(), static_cast<size_t>(joints));
  EXPECT_LT(worstLag, milliseconds(2000));  // never an NTP wait
  ASSERT_TRUE(waitUntil(timeSet, 20s));
  EXPECT_EQ(shim_.calls(), (Calls{{"--set", "2021-03-04 05:06:07"}}));
  EXPECT_EQ(ntp_.queries(), queriesWhenNtpCameBack + 1);  // the next attempt set it
  EXPECT_EQ(statusBoard().snapshot().clockSource, ClockSource::Ntp);
}

// NTP answers but `date` may not set the clock: the clock is not taken as set,
// the status says why, and the set-up is tried again, no sooner than the
// retry pause after the failed run; once `date` succeeds the clock is set.
TEST_F(ClockSetupTest, FailingDateLeavesTheClockUnsetAndIsTriedAgainAfterThePause) {
  using namespace std::chrono;
  const std::string why =
      "date --set: exit status 1 (date: cannot set date: Operation not permitted)";
  settings().clockRetryPause = milliseconds(700);
  ntp_.setServerTime(utc(2021, 3, 4, 5, 6, 7, 500));
  shim_.failWith(1, "date: cannot set date: Operation not permitted");
  auto failures = [] { return statusBoard().snapshot().clockSetFailures; };

  ClockThreadRunning clock;
  ASSERT_TRUE(waitUntil([&] { return failures() == 1; }, 10s));
  StatusSnapshot first = statusBoard().snapshot();
  EXPECT_FALSE(timeSet());
  EXPECT_EQ(first.clockSource, ClockSource::Unset);
  EXPECT_FALSE(first.clockSetAt.has_value());
  EXPECT_EQ(first.clockLastError, why);

  clockCheck();  // a database cycle finds the clock unset
  ASSERT_TRUE(waitUntil([&] { return failures() == 2; }, 10s));
  StatusSnapshot second = statusBoard().snapshot();
  EXPECT_FALSE(timeSet());
  EXPECT_EQ(second.clockLastError, why);
  EXPECT_GE(*second.clockLastErrorAt - *first.clockLastErrorAt, settings().clockRetryPause);
  EXPECT_EQ(shim_.calls().size(), 2u);
  // The retry is the whole set-up: the zone file is read again.
  EXPECT_EQ(log_.lines(), kUtcZoneLines);

  shim_.setExitStatus(0);
  clockCheck();
  ASSERT_TRUE(waitUntil(timeSet, 10s));
  StatusSnapshot set = statusBoard().snapshot();
  EXPECT_EQ(set.clockSource, ClockSource::Ntp);
  EXPECT_TRUE(set.clockSetAt.has_value());
  EXPECT_EQ(set.clockSetFailures, 2u);
  EXPECT_EQ(shim_.calls(), (Calls(3, {"--set", "2021-03-04 05:06:07"})));
}

}  // namespace
}  // namespace qx::test
