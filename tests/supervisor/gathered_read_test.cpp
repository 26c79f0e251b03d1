// A read that gathered several of the station's lines reaches decoding as the
// chunks that reads returning line by line would have given.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/settings.h"
#include "state/station_state.h"
#include "supervisor/acquisition_loop.h"
#include "supervisor/serial_link.h"
#include "supervisor/timer_threads.h"
#include "support/log_capture.h"
#include "support/pty_pair.h"
#include "support/sandbox_root.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

TEST(PieceEnd, EndsJustAfterEachLineEndOrAtTheEndOfTheRead) {
  struct Case {
    std::string bytes;
    size_t from;
    size_t end;
  };
  const Case cases[] = {
      {"P31:0700F\r\nP02:A0045\r\n", 0, 11},
      {"P31:0700F\r\nP02:A0045\r\n", 11, 22},
      {"P31:0700F\r\nP02:A0", 11, 17},  // a line cut by the read: the rest of it
      {"0F\r\n", 0, 4},                 // the end of a line cut by the last read
      {"P31:0700F\rP02\n", 0, 14},      // CR and LF apart are no line end
      {"", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(pieceEnd(c.bytes, c.from), c.end) << c.bytes;
}

class GatheredRead : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings();
    settings().wakePause = 50ms;
    root_.activate();
    resetStationStateForTest();
    {
      // Off the database and without the timer threads: their rules have
      // tests of their own.
      std::lock_guard<std::mutex> lk(stateLock());
      state().onPacketSent = true;
      state().connectionStatusLS = true;
      state().timerMonitor = true;
      state().startTimerHeartbeatOnce = true;
    }
    root_.symlink(pty_.slavePath(), "/dev/ttyUSB0");
    initSerialPort();
    openSerialPort();
    ASSERT_FALSE(state().errS.has_value());
    ASSERT_EQ(pty_.readFromGateway(2, 2s), "SW");
  }
  void TearDown() override {
    stopTimerThreadsForTest();
    resetStationStateForTest();
    settings() = saved_;
  }

  Settings saved_;
  test::SandboxRoot root_;
  test::LogCapture log_;
  test::PtyPair pty_;
};

TEST_F(GatheredRead, EachLineIsAChunkOfItsOwn) {
  // Three lines and the start of a fourth wait in the line: one read.
  ASSERT_TRUE(pty_.writeToGateway("P31:0700F\r\nP32:0650F\r\nP20:1234\r\nP3"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(acquisitionPass(), PassEnd::kChunkHandled);

  // Each line began a chunk, so each flushed the one before: the three lines
  // are decoded and the start of the fourth is carried as a whole zero-filled
  // chunk of its own.
  std::lock_guard<std::mutex> lk(stateLock());
  EXPECT_EQ(state().tipTempA, "371");
  EXPECT_EQ(state().tipTempB, "0650");
  EXPECT_EQ(state().jointCountA, "1234");
  const std::string& carried = state().consolString;
  ASSERT_EQ(carried.size(), kReadBufferSize);
  EXPECT_EQ(carried.substr(0, 2), "P3");
  EXPECT_EQ(carried.find_first_not_of('\0', 2), std::string::npos);
  EXPECT_EQ(runtime().messagePadStage1.size(), 0u);
}

TEST_F(GatheredRead, TheRestOfAReadAfterCpsIsDropped) {
  ASSERT_TRUE(pty_.writeToGateway("P31:0700F\r\nCPS\r\nP32:0650F\r\n"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(acquisitionPass(), PassEnd::kChunkHandled);

  EXPECT_EQ(log_.lines(), std::vector<std::string>{"Got CPS"});
  EXPECT_EQ(state().serialConnectionStatus, "NOT OK");
  std::lock_guard<std::mutex> lk(stateLock());
  EXPECT_EQ(state().tipTempB, kNone);  // the line after "CPS" never reached decoding
  EXPECT_EQ(state().tipTempA, kNone);  // nor did a later "P" line flush the first
  EXPECT_EQ(state().consolString.substr(0, 11), "P31:0700F\r\n");
}

}  // namespace
}  // namespace qx
