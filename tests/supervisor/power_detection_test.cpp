// Power detection end to end inside the process: the real acquisition pass on
// a pseudo-terminal, the three timer threads, the real system-record writers
// and a real database, with the durations shortened.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/settings.h"
#include "state/station_state.h"
#include "supervisor/acquisition_loop.h"
#include "supervisor/timer_threads.h"
#include "support/fault_proxy.h"
#include "support/jongodb_server.h"
#include "support/log_capture.h"
#include "support/pty_pair.h"
#include "support/sandbox_root.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using test::JongodbServer;
using test::LogCapture;

constexpr const char* kMac = "00:1a:2b:3c:4d:5e";

class PowerDetection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new JongodbServer(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(db_->ok());
    test::clearCollection(db_->uri(), "logdata", "sysdata");
    saved_ = settings();
    settings().wakePause = 10ms;
    settings().openRetryPause = 50ms;
    settings().noDataTimeout = 400ms;
    settings().heartbeatTimeout = 1500ms;
    resetStationStateForTest();
    useServer(db_->uri());
  }

  void TearDown() override {
    stopLoop();
    stopTimerThreadsForTest();
    resetStationStateForTest();
    settings() = saved_;
  }

  static void useServer(const std::string& uri) {
    std::lock_guard<std::mutex> lk(stateLock());
    StationState& s = state();
    s.mongoServerAddr = uri;
    s.connectionStatusLS = true;
    s.systemTimeSet = true;
    s.loca = FixedZone{"UTC+0", 0};
    s.macaddr = kMac;
    s.ipaddr = "192.168.1.20";
  }

  // Start-up step 10, then the threads as the first open pass starts them.
  void startThreads() {
    runtime().timer1.arm(settings().noDataTimeout);
    runtime().timerHeartbeatForOff.arm(settings().heartbeatTimeout);
    runtime().timerHeartbeatForOn.arm(settings().heartbeatTimeout);
    startNoDataWatcher();
    startHeartbeatThreads();
  }

  // The main thread: acquisition passes on the pseudo-terminal until stopped.
  void startLoop() {
    root_.symlink(pty_.slavePath(), "/dev/ttyUSB0");
    root_.activate();
    loop_ = std::thread([this] {
      while (!stopping_) acquisitionPass();
    });
    ASSERT_EQ(pty_.readFromGateway(2, 5s), "SW");  // the wake handshake
  }

  void stopLoop() {
    if (!loop_.joinable()) return;
    stopping_ = true;
    pty_.closeMaster();  // ends the blocking read
    loop_.join();
  }

  void stationSends() { ASSERT_TRUE(pty_.writeToGateway("ping\r\n")); }

  std::vector<std::string> statuses() {
    return test::readTextField(db_->uri(), "logdata", "sysdata", "status");
  }

  // Polls until the stored statuses equal `want` (or the time is up).
  bool waitForStatuses(const std::vector<std::string>& want, std::chrono::milliseconds limit) {
    return eventually([&] { return statuses() == want; }, limit);
  }

  size_t linesEqualTo(const std::string& line) {
    auto l = log_.lines();
    return static_cast<size_t>(std::count(l.begin(), l.end(), line));
  }

  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  static bool flag(bool StationState::*member) {
    std::lock_guard<std::mutex> lk(stateLock());
    return state().*member;
  }

  static JongodbServer* db_;
  LogCapture log_;
  Settings saved_;
  test::SandboxRoot root_;
  test::PtyPair pty_;
  std::thread loop_;
  std::atomic<bool> stopping_{false};
};

JongodbServer* PowerDetection::db_ = nullptr;

TEST_F(PowerDetection, DataSilenceAndDataAgainGiveOnOffOn) {
  startThreads();
  startLoop();
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().cartridgeA = "T245-A100";
    state().serialNumberA = "12345";
  }
  stationSends();
  ASSERT_TRUE(waitForStatuses({"ON"}, 3s));
  EXPECT_TRUE(eventually([] { return flag(&StationState::onPacketSent); }, 3s));
  EXPECT_FALSE(flag(&StationState::psuOffFlag));

  // More data in the same powered period writes nothing more.
  stationSends();
  std::this_thread::sleep_for(100ms);
  stationSends();

  // Silence: one system-off record, ports back to NONE/0/0.
  ASSERT_TRUE(log_.waitForLine("Timer 2 fired", 3s));
  ASSERT_TRUE(waitForStatuses({"ON", "OFF"}, 3s));
  // The closing steps follow the insert.
  EXPECT_TRUE(eventually([] { return flag(&StationState::psuOffFlag); }, 3s));
  {
    std::lock_guard<std::mutex> lk(stateLock());
    EXPECT_EQ(state().cartridgeA, "NONE");
    EXPECT_EQ(state().serialNumberA, "0");
    EXPECT_EQ(state().lotCodeB, "0");
  }
  // A second expiry without data in between writes nothing.
  std::this_thread::sleep_for(settings().noDataTimeout + 200ms);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"ON", "OFF"}));

  stationSends();
  ASSERT_TRUE(waitForStatuses({"ON", "OFF", "ON"}, 3s));
  EXPECT_TRUE(eventually([] { return !flag(&StationState::psuOffFlag); }, 3s));
}

TEST_F(PowerDetection, HeartbeatsRepeatThePowerStateAndBothThreadsPrint) {
  settings().heartbeatTimeout = 700ms;
  startThreads();
  startLoop();
  // Keep the station talking so it stays powered: one system-on record, then
  // one per heartbeat expiry.
  std::atomic<bool> talking{true};
  std::thread station([&] {
    while (talking) {
      pty_.writeToGateway("ping\r\n");
      std::this_thread::sleep_for(100ms);
    }
  });
  bool three = waitForStatuses({"ON", "ON", "ON"}, 5s);
  talking = false;
  station.join();
  ASSERT_TRUE(three);
  EXPECT_GE(linesEqualTo("Heartbeat Timer fired"), 4u);  // two expiries, two threads each

  // Silent from here: the off record, then off heartbeats.
  ASSERT_TRUE(waitForStatuses({"ON", "ON", "ON", "OFF", "OFF"}, 5s));
}

TEST_F(PowerDetection, FailedInsertsStillCountAsDone) {
  useServer("mongodb://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()) + "/");
  settings().systemOpDeadline = 500ms;
  settings().connectDeadline = 1000ms;
  startThreads();
  startLoop();
  stationSends();
  ASSERT_TRUE(log_.waitForLine("Connect to send System On Message", 3s));
  EXPECT_TRUE(eventually([] { return flag(&StationState::onPacketSent); }, 3s));
  EXPECT_FALSE(flag(&StationState::psuOffFlag));

  ASSERT_TRUE(log_.waitForLine("Timer 2 fired", 3s));
  ASSERT_TRUE(log_.waitForLine("Connect to send System Off Message", 3s));
  EXPECT_TRUE(eventually([] { return flag(&StationState::psuOffFlag); }, 3s));
  EXPECT_TRUE(flag(&StationState::offPacketSent));
}

TEST_F(PowerDetection, RecordLimitWithholdsRecordsAndHeartbeatsGoOn) {
  std::vector<std::string> five(5, std::string("{\"macaddress\": \"") + kMac + "\"}");
  test::insertJson(db_->uri(), "logdata", "sysdata", five);
  settings().heartbeatTimeout = 600ms;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().cartridgeA = "T245-A100";
  }
  startThreads();
  startLoop();
  stationSends();
  ASSERT_TRUE(log_.waitForLine("not sending writeSystemOnMsg, sysdataRecordCount ( >= 5):  5", 3s))
      << log_.text();
  EXPECT_TRUE(eventually([] { return flag(&StationState::onPacketSent); }, 3s));

  ASSERT_TRUE(log_.waitForLine("Timer 2 fired", 3s));
  ASSERT_TRUE(
      log_.waitForLine("not sending writeSystemOffMsg, sysdataRecordCount ( >= 5):  5", 3s));
  // The limit exit leaves the power flag and the ports alone.
  EXPECT_TRUE(eventually([] { return flag(&StationState::offPacketSent); }, 3s));
  EXPECT_FALSE(flag(&StationState::psuOffFlag));
  {
    std::lock_guard<std::mutex> lk(stateLock());
    EXPECT_EQ(state().cartridgeA, "T245-A100");
  }
  EXPECT_TRUE(eventually([&] { return linesEqualTo("Heartbeat Timer fired") >= 4; }, 4s));
  EXPECT_EQ(statuses().size(), 5u);
}

// Runs `a` on another thread and `b` here at (nearly) the same moment, both
// threads already running; `b` is staggered by a few microseconds from round
// to round. The server's answers are held back (FaultProxy), so each writer
// call takes hundreds of milliseconds and the two calls overlap for certain.
void raceOnce(void (*a)(), void (*b)(), int round) {
  std::atomic<bool> ready{false}, go{false};
  std::thread other([&] {
    ready = true;
    while (!go) {
    }
    a();
  });
  while (!ready) {
  }
  go = true;
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 3 * 5);
  while (std::chrono::steady_clock::now() < until) {
  }
  b();
  other.join();
}

// Two threads wanting the same writer at once must leave exactly one record:
// the loop (data) against the power-on heartbeat, and the no-data watcher
// against the power-off heartbeat. Repeated to give the race a chance.
TEST_F(PowerDetection, ConcurrentPowerStateWritersLeaveOneRecordPerRound) {
  struct Race {
    const char* name;
    void (*heartbeat)();
    void (*other)();
    bool offPeriod;  // psuOffFlag before the race
    const char* status;
    bool StationState::*heartbeatFlag;
  };
  const Race races[] = {
      {"on", onPowerOnHeartbeatExpiry, onStationData, false, "ON",
       &StationState::writeOnMsgFromHeartbeat},
      {"off", onPowerOffHeartbeatExpiry, onNoDataExpiry, true, "OFF",
       &StationState::writeOffMsgFromHeartbeat},
  };
  test::FaultProxy slow(db_->port(), {.answerDelay = 100ms});
  useServer("mongodb://127.0.0.1:" + std::to_string(slow.port()) + "/");
  for (const Race& race : races) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(std::string(race.name) + " round " + std::to_string(round));
      test::clearCollection(db_->uri(), "logdata", "sysdata");
      {
        std::lock_guard<std::mutex> lk(stateLock());
        state().onPacketSent = state().offPacketSent = false;
        state().psuOffFlag = race.offPeriod;
      }
      raceOnce(race.heartbeat, race.other, round);
      EXPECT_EQ(statuses(), (std::vector<std::string>{race.status}));
      EXPECT_FALSE(flag(race.heartbeatFlag));
      EXPECT_EQ(flag(&StationState::psuOffFlag), race.offPeriod);
    }
  }
}

}  // namespace
}  // namespace qx
