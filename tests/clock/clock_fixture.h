// Common set-up of the clock tests: a sandbox root for Time.dat, a `date`
// shim first on PATH (no test may set this machine's clock), a local SNTP
// responder named by QXGATE_NTP_SERVER, the process zone set to UTC, short
// deadlines, a fresh status board, and the console log captured. A clock
// thread a test starts is ended with the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "clock/clock_setup.h"
#include "clock/clock_thread.h"
#include "common/clock_step.h"
#include "common/sandbox.h"
#include "common/settings.h"
#include "state/station_state.h"
#include "status/status_board.h"
#include "support/date_shim.h"
#include "support/log_capture.h"
#include "support/sandbox_root.h"
#include "support/sntp_responder.h"

namespace qx::test {

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedSettings_ = settings();
    settings().ntpDeadline = std::chrono::milliseconds(300);
    settings().connectDeadline = std::chrono::seconds(5);
    settings().clockRetryPause = std::chrono::milliseconds(0);  // tests that pace set it
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::setenv("QXGATE_NTP_SERVER", ntp_.address().c_str(), 1);
    root_.makeDir("/media/data");
    root_.activate();  // also re-reads QXGATE_NTP_SERVER
    resetStationStateForTest();
    resetClockStepForTest();
    statusBoard().resetForTest();
  }

  void TearDown() override {
    stopClockThreadForTest();  // before the settings it reads are put back
    settings() = savedSettings_;
    resetClockStepForTest();
    ::unsetenv("QXGATE_NTP_SERVER");
  }

  static void setMongoAddr(const std::string& uri) {
    std::lock_guard<std::mutex> lk(stateLock());
    state().mongoServerAddr = uri;
  }
  static bool timeSet() {
    std::lock_guard<std::mutex> lk(stateLock());
    return state().systemTimeSet;
  }
  static void clearTimeSet() {
    std::lock_guard<std::mutex> lk(stateLock());
    state().systemTimeSet = false;
  }

  static std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s,
                                                   int ms = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
  }

  DateShim shim_;  // first: PATH holds the shim before anything can run `date`
  SandboxRoot root_;
  SntpResponder ntp_;
  LogCapture log_;

 private:
  Settings savedSettings_;
};

}  // namespace qx::test
