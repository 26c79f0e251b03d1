// Drives single passes of the acquisition loop in-process against a
// pseudo-terminal that plays the station.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "common/settings.h"
#include "decoding/record_writers.h"
#include "state/station_state.h"
#include "supervisor/acquisition_loop.h"
#include "supervisor/timer_threads.h"
#include "supervisor/serial_link.h"
#include "support/log_capture.h"
#include "support/pty_pair.h"
#include "support/sandbox_root.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Unplugs the station when a test leaves early, so that a pass still blocked
// in its read ends and the std::future destructor does not wait for ever.
// REQUIRES: declared after the future it guards.
struct UnplugOnExit {
  test::PtyPair& pty;
  ~UnplugOnExit() { pty.closeMaster(); }
};

class AcquisitionPass : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings();
    settings().wakePause = 150ms;
    settings().openRetryPause = 200ms;
    settings().noDataTimeout = 50ms;
    // Long enough that a pass waiting for a test's next write never ends
    // quiet on a loaded machine; the quiet-line tests shorten it.
    settings().lineQuietInterval = 3s;
    root_.activate();
    resetStationStateForTest();
    // Keep these passes off the database: the system-on record is taken as
    // done and the endpoint as loaded (the writers have tests of their own).
    // The timer threads are taken as running: power detection has tests of
    // its own.
    std::lock_guard<std::mutex> lk(stateLock());
    state().onPacketSent = true;
    state().connectionStatusLS = true;
    state().timerMonitor = true;
    state().startTimerHeartbeatOnce = true;
  }
  void TearDown() override {
    stopTimerThreadsForTest();
    resetStationStateForTest();
    recordWriters() = RecordWriters{};
    settings() = saved_;
  }

  // A station adapter appearing as /dev/ttyUSBn.
  std::unique_ptr<test::PtyPair> plugIn(int n) {
    auto pty = std::make_unique<test::PtyPair>();
    root_.symlink(pty->slavePath(), "/dev/ttyUSB" + std::to_string(n));
    return pty;
  }

  // The start-up open; consumes the handshake on the station's side.
  void openAtStartUp(test::PtyPair& pty) {
    initSerialPort();
    openSerialPort();
    ASSERT_FALSE(state().errS.has_value()) << state().errS->message;
    ASSERT_EQ(pty.readFromGateway(2, 2s), "SW");
  }

  // The chunk decoding kept from the last pass: a chunk that begins with "P"
  // is carried over exactly as it was queued.
  static const std::string& lastChunk() { return state().consolString; }

  Settings saved_;
  test::SandboxRoot root_;
  test::LogCapture log_;
};

TEST_F(AcquisitionPass, TenBytesBecomeOneWholeZeroFilledChunk) {
  auto pty = plugIn(0);
  openAtStartUp(*pty);
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().offPacketSent = true;
  }
  ASSERT_TRUE(pty->writeToGateway("P31:350F\r\n"));

  EXPECT_EQ(acquisitionPass(), PassEnd::kChunkHandled);

  // The start-up open already woke the station: no second handshake.
  EXPECT_EQ(pty->readFromGateway(1, 50ms), "");
  // Decoding took the chunk in the same pass.
  EXPECT_EQ(runtime().messagePadStage1.size(), 0u);
  const std::string& chunk = lastChunk();
  ASSERT_EQ(chunk.size(), kReadBufferSize);
  EXPECT_EQ(chunk.substr(0, 10), "P31:350F\r\n");
  EXPECT_EQ(chunk.find_first_not_of('\0', 10), std::string::npos);
  {
    std::lock_guard<std::mutex> lk(stateLock());
    EXPECT_FALSE(state().offPacketSent);
  }
  // Data stopped the no-data timer: nothing expires after its duration.
  std::this_thread::sleep_for(settings().noDataTimeout * 2);
  EXPECT_FALSE(runtime().timer1.expiryHeld());
  EXPECT_EQ(log_.text(), "");
}

// Each read fills a buffer decoding has finished with: what an earlier, longer
// read left in it must not show through the zero fill, whether that buffer
// was carried text replaced by a new line, a continuation's read, or a read
// that a quiet line ended.
TEST_F(AcquisitionPass, AReusedBufferIsZeroFilledAgain) {
  settings().lineQuietInterval = 20ms;
  auto pty = plugIn(0);
  openAtStartUp(*pty);
  for (const char* line : {"P29:0000000000\r\n", "P02:A0045\r\n", "P3:1\r\n",
                           "a continuation\r\n", "P4\r\n", "", "P31:0700F\r\n", "P5\r\n",
                           "", "P6\r\n", "P7\r\n"}) {
    const std::string text = line;
    if (text.empty()) {
      ASSERT_EQ(acquisitionPass(), PassEnd::kQuiet);
      continue;
    }
    ASSERT_TRUE(pty->writeToGateway(text));
    ASSERT_EQ(acquisitionPass(), PassEnd::kChunkHandled) << text;
    if (text[0] != 'P') continue;
    const std::string& chunk = lastChunk();
    ASSERT_EQ(chunk.size(), kReadBufferSize) << text;
    EXPECT_EQ(chunk.substr(0, text.size()), text);
    EXPECT_EQ(chunk.find_first_not_of('\0', text.size()), std::string::npos) << text;
  }
}

TEST_F(AcquisitionPass, HangUpIsAReadErrorAndTheNextPassReopensWithAHandshake) {
  auto first = plugIn(0);
  openAtStartUp(*first);

  // The adapter is unplugged while the pass waits, and comes back as ttyUSB2.
  first->closeMaster();
  root_.remove("/dev/ttyUSB0");
  EXPECT_EQ(acquisitionPass(), PassEnd::kReadError);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"Serial port error"});
  EXPECT_EQ(state().serialConnectionStatus, "NOT OK");
  EXPECT_EQ(runtime().messagePadStage1.size(), 0u);
  // timer1 was armed for the read and stays armed: silence reads as power off.
  std::this_thread::sleep_for(settings().noDataTimeout * 2);
  EXPECT_TRUE(runtime().timer1.expiryHeld());

  auto second = plugIn(2);
  auto pass = std::async(std::launch::async, acquisitionPass);
  UnplugOnExit guard{*second};
  EXPECT_EQ(second->readFromGateway(1, 3s), "S");
  const auto sleepSeen = Clock::now();
  EXPECT_EQ(second->readFromGateway(1, 3s), "W");
  EXPECT_GE(Clock::now() - sleepSeen, settings().wakePause - 20ms);
  ASSERT_TRUE(second->writeToGateway("P20:12\r\n"));
  ASSERT_EQ(pass.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(pass.get(), PassEnd::kChunkHandled);

  EXPECT_EQ(state().serialConfigOptions.PortName, "/dev/ttyUSB2");
  EXPECT_EQ(state().serialConnectionStatus, "OK");
  EXPECT_FALSE(state().errS.has_value());
  EXPECT_EQ(lastChunk().substr(0, 8), "P20:12\r\n");
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"Serial port error"});
}

// At a hang-up the lines read whole before it are still decoded, but a line
// it cut is dropped: the station's next bytes never complete it.
TEST_F(AcquisitionPass, AHangUpDropsTheLineItCutAndTheJointInProgress) {
  auto first = plugIn(0);
  openAtStartUp(*first);
  ASSERT_TRUE(first->writeToGateway("P01:00000001\r\n"));
  ASSERT_EQ(acquisitionPass(), PassEnd::kChunkHandled);
  ASSERT_TRUE(first->writeToGateway("P02:A021\r\nP02:A0"));
  ASSERT_EQ(acquisitionPass(), PassEnd::kChunkHandled);
  first->closeMaster();
  EXPECT_EQ(acquisitionPass(), PassEnd::kReadError);

  auto second = plugIn(0);
  auto pass = std::async(std::launch::async, acquisitionPass);
  UnplugOnExit guard{*second};
  EXPECT_EQ(second->readFromGateway(2, 3s), "SW");
  ASSERT_TRUE(second->writeToGateway("22\r\n"));
  ASSERT_EQ(pass.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(pass.get(), PassEnd::kChunkHandled);
  ASSERT_TRUE(second->writeToGateway("P02:A031\r\n"));
  ASSERT_EQ(acquisitionPass(), PassEnd::kChunkHandled);

  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "Serial port error",
                              "Station link lost: joint in progress dropped (1 samples)"}));
  std::lock_guard<std::mutex> lk(stateLock());
  EXPECT_TRUE(state().powerSlice.empty());  // neither 21 nor a 22 made of both sides
}

TEST_F(AcquisitionPass, FullStageOneQueueDropsTheOldestChunk) {
  TextQueue& q = runtime().messagePadStage1;
  for (int i = 0; i < STAGE1QUEUESIZE; ++i) q.push("old" + std::to_string(i));

  handOffToStage1("new");  // must not wait on the full queue

  ASSERT_EQ(q.size(), static_cast<size_t>(STAGE1QUEUESIZE));
  for (int i = 1; i < STAGE1QUEUESIZE; ++i) EXPECT_EQ(q.pop(), "old" + std::to_string(i));
  EXPECT_EQ(q.pop(), "new");
}

TEST_F(AcquisitionPass, FailedOpenPausesReadsNothingAndLeavesTimer1Alone) {
  // First start with no adapter at all: the options still hold the empty name.
  initSerialPort();
  openSerialPort();
  ASSERT_TRUE(state().errS.has_value());

  const auto start = Clock::now();
  EXPECT_EQ(acquisitionPass(), PassEnd::kPortDown);
  EXPECT_GE(Clock::now() - start, settings().openRetryPause);
  EXPECT_TRUE(state().errS.has_value());
  std::this_thread::sleep_for(settings().noDataTimeout * 2);
  EXPECT_FALSE(runtime().timer1.expiryHeld());  // not armed by a pass that read nothing
  EXPECT_EQ(log_.text(), "");

  // The adapter arrives: the next pass opens it, wakes the station and reads.
  auto pty = plugIn(1);
  auto pass = std::async(std::launch::async, acquisitionPass);
  UnplugOnExit guard{*pty};
  EXPECT_EQ(pty->readFromGateway(2, 3s), "SW");
  ASSERT_TRUE(pty->writeToGateway("P29:0000000000\r\n"));
  ASSERT_EQ(pass.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(pass.get(), PassEnd::kChunkHandled);
  EXPECT_EQ(state().serialConnectionStatus, "OK");
}

// A joint's last line followed by silence (the station switched off after
// its last joint) is decoded once the line has been quiet, not when the
// station next sends; a line cut in the middle of a message is not.
TEST_F(AcquisitionPass, QuietLineDecodesAFinishedJointAndKeepsTimer1Counting) {
  settings().lineQuietInterval = 100ms;
  settings().noDataTimeout = 1s;
  int joints = 0;
  recordWriters().writeDB = [&] {
    ++joints;
    std::lock_guard<std::mutex> lk(stateLock());
    state().sendDataToServer = kEmpty;
  };
  auto pty = plugIn(0);
  openAtStartUp(*pty);
  const std::string joint =
      "P01:00000001\r\nP31:0680F\r\nP02:A030\r\nP31:0681F\r\nP02:A031\r\n"
      "P20:1001\r\nP01:00000010\r\n";
  ASSERT_TRUE(pty->writeToGateway(joint));
  ASSERT_EQ(acquisitionPass(), PassEnd::kChunkHandled);
  EXPECT_EQ(joints, 0);  // carried: more of it could follow

  const auto quietFrom = Clock::now();
  EXPECT_EQ(acquisitionPass(), PassEnd::kQuiet);
  EXPECT_GE(Clock::now() - quietFrom, settings().lineQuietInterval);
  EXPECT_EQ(joints, 1);
  EXPECT_EQ(lastChunk(), "");
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"Writing message"});

  // Quiet passes do not start timer1 again: the silence since the last read
  // is what counts, and it reads as power off after noDataTimeout.
  const auto until = Clock::now() + settings().noDataTimeout + 500ms;
  while (!runtime().timer1.expiryHeld() && Clock::now() < until) {
    EXPECT_EQ(acquisitionPass(), PassEnd::kQuiet);
  }
  EXPECT_TRUE(runtime().timer1.expiryHeld());
  EXPECT_EQ(joints, 1);

  // A message cut in the middle waits for the rest; the next chunk that
  // begins with "P" dispatches it whole, once.
  ASSERT_TRUE(pty->writeToGateway("P39:first half"));
  ASSERT_EQ(acquisitionPass(), PassEnd::kChunkHandled);
  EXPECT_EQ(acquisitionPass(), PassEnd::kQuiet);
  ASSERT_TRUE(pty->writeToGateway(" and the rest\r\n"));
  ASSERT_EQ(acquisitionPass(), PassEnd::kChunkHandled);
  EXPECT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(acquisitionPass(), PassEnd::kQuiet);
  ASSERT_GE(log_.lines().size(), 2u);
  EXPECT_EQ(log_.lines()[1], "Value of P39 is first half and the rest");
}

}  // namespace
}  // namespace qx
