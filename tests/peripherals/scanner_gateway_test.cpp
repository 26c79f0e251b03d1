// The real qxgate binary with a scanner FIFO under its sandbox root, a
// pseudo-terminal station and a jongodb database: scanned codes reach the
// "pcbno" of the stored joints.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "input_fixture.h"
#include "support/gateway_process.h"
#include "support/jongodb_server.h"
#include "support/station_rig.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using test::FifoWriter;

// Start-up, the clock set-up and each database cycle may be slow under the
// sanitizers.
constexpr auto kTimeout = 30s;

// One joint as the station reports it: start, end (PS), then a line that
// makes the clean-up hand the end message on. Each line goes as a chunk of
// its own.
void sendJoint(test::PtyPair& station, int n) {
  for (std::string line : {std::string("P01:00000001"), std::string("P01:00000010"),
                           "P20:" + std::to_string(1000 + n)}) {
    ASSERT_TRUE(station.writeToGateway(line + "\r\n"));
    ASSERT_TRUE(station.waitUntilRead(kTimeout));
  }
}

std::vector<std::string> storedBoardNumbers(const std::string& uri) {
  return test::readTextField(uri, "logdata", "qxdata", "pcbno");
}

// Waits until `count` joints are stored; the log cannot tell, as the system
// records print the same lines.
bool waitForJoints(const std::string& uri, size_t count) {
  return test::waitForTextField(
      uri, "logdata", "qxdata", "pcbno",
      [count](const std::vector<std::string>& v) { return v.size() >= count; }, kTimeout);
}

TEST(ScannerGateway, ScannedCodeBecomesTheNextJointsBoardNumberAndOutlivesTheUnplug) {
  test::JongodbServer db;
  ASSERT_TRUE(db.ok());
  test::StationRig rig(db.uri());
  test::SandboxRoot& root = rig.root;
  test::PtyPair& station = rig.station;
  test::addInputDevice(root, 0, "AT Translated Set 2 keyboard", "atkbd");
  test::addInputDevice(root, 1, "Barcode Scanner", "hid-generic");
  const std::string scannerPath = root.resolve("/dev/input/event1");

  test::GatewayProcess gw(rig.gatewayOptions());
  ASSERT_EQ(station.readFromGateway(1, kTimeout), "S") << gw.output();
  ASSERT_EQ(station.readFromGateway(1, 5s), "W") << gw.output();
  ASSERT_TRUE(gw.waitForLine("Reading scanner...", kTimeout)) << gw.output();
  EXPECT_EQ(gw.countLines("Id-> 1 Device-> Barcode Scanner"), 1) << gw.output();

  sendJoint(station, 1);  // before any scan
  ASSERT_TRUE(waitForJoints(db.uri(), 1)) << gw.output();

  FifoWriter scanner;
  ASSERT_TRUE(scanner.open(scannerPath));
  ASSERT_TRUE(scanner.write(test::scannedCode({KEY_P, KEY_C, KEY_B, KEY_LEFTSHIFT, KEY_7})));
  ASSERT_TRUE(gw.waitForLine("unitArrived PCB7", kTimeout)) << gw.output();
  sendJoint(station, 2);
  ASSERT_TRUE(waitForJoints(db.uri(), 2)) << gw.output();

  // Unplugged in the middle of the next code: the scanner thread lets go of
  // the device, the board number stays.
  ASSERT_TRUE(scanner.write({test::keyRelease(KEY_9), test::keyRelease(KEY_8)}));
  scanner.close();
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  for (;;) {
    FifoWriter probe;
    if (!probe.open(scannerPath, 50ms)) break;  // nobody reads the device any more
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the scanner thread did not end";
  }
  sendJoint(station, 3);
  ASSERT_TRUE(waitForJoints(db.uri(), 3)) << gw.output();

  EXPECT_EQ(storedBoardNumbers(db.uri()), (std::vector<std::string>{"NONE", "PCB7", "PCB7"}));
  EXPECT_EQ(gw.countLines("Reading scanner..."), 1) << "devices stayed: no second thread";
  EXPECT_EQ(gw.countLines("unitArrived PCB7"), 1) << gw.output();
}

// While the station sends, the gateway lists the input devices only now and
// then (at most once a second); a scanner plugged in meanwhile is still found
// and read.
TEST(ScannerGateway, AScannerPluggedInWhileTheStationSendsIsFound) {
  test::JongodbServer db;
  ASSERT_TRUE(db.ok());
  test::StationRig rig(db.uri());
  test::SandboxRoot& root = rig.root;
  test::PtyPair& station = rig.station;

  test::GatewayProcess gw(rig.gatewayOptions());
  ASSERT_EQ(station.readFromGateway(1, kTimeout), "S") << gw.output();
  ASSERT_EQ(station.readFromGateway(1, 5s), "W") << gw.output();

  std::atomic<bool> sending{true};
  std::thread telemetry([&] {
    while (sending) {
      station.writeToGateway("P31:0700F\r\n");
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(1500ms);  // passes with no input device at all
  test::addInputDevice(root, 0, "Barcode Scanner", "hid-generic");
  const bool found = gw.waitForLine("Reading scanner...", kTimeout);
  sending = false;
  telemetry.join();
  ASSERT_TRUE(found) << gw.output();
  EXPECT_EQ(gw.countLines("Id-> 0 Device-> Barcode Scanner"), 1) << gw.output();

  FifoWriter scanner;
  ASSERT_TRUE(scanner.open(root.resolve("/dev/input/event0")));
  ASSERT_TRUE(scanner.write(test::scannedCode({KEY_P, KEY_C, KEY_B, KEY_4})));
  EXPECT_TRUE(gw.waitForLine("unitArrived PCB4", kTimeout)) << gw.output();
}

}  // namespace
}  // namespace qx
