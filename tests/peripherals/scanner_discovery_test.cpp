// Scanner discovery and the scanner thread, against a fixture tree under a
// sandbox root with FIFOs as the input devices.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "input_fixture.h"
#include "peripherals/barcode_scanner.h"
#include "state/station_state.h"
#include "support/log_capture.h"
#include "support/sandbox_root.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using test::addInputDevice;
using test::FifoWriter;
using test::scannedCode;

const std::string kMatchLine = "first:  DRIVER second:  hid-generic ";

struct ScannerView {
  std::optional<InputDevice> rdscan;
  bool scanDetected;
  bool barcodeScannerInstalled;
  std::string unitArrivedId;
};

ScannerView scannerView() {
  std::lock_guard<std::mutex> lk(stateLock());
  const StationState& s = state();
  return {s.rdscan, s.scanDetected, s.barcodeScannerInstalled, s.unitArrivedId};
}

class ScannerDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetStationStateForTest();
    root.activate();
  }
  // A test that failed half-way may leave a scanner thread reading a device:
  // every FIFO still read is unplugged so the join cannot hang.
  void TearDown() override {
    for (int round = 0; round < 3; ++round) {
      for (int n = 0; n < 8; ++n) {
        if (!root.exists("/dev/input/event" + std::to_string(n))) continue;
        FifoWriter w;
        w.open(devicePath(n), 20ms);
      }
    }
    joinScannerThreadsForTest();
  }

  std::string devicePath(int n) { return root.resolve("/dev/input/event" + std::to_string(n)); }

  // The scanner on eventN is unplugged: waits until a scanner thread reads
  // the device, then closes the writing end so that thread ends.
  void unplug(int n) {
    FifoWriter w;
    ASSERT_TRUE(w.open(devicePath(n))) << "no scanner thread reads event" << n;
  }

  // True when some thread has eventN open for reading (checked briefly).
  bool isRead(int n) {
    FifoWriter w;
    return w.open(devicePath(n), 100ms);
  }

  void removeAllDevices() {
    root.remove("/sys/class/input");
    root.remove("/dev/input");
  }

  int count(const std::string& line) {
    auto l = log.lines();
    return static_cast<int>(std::count(l.begin(), l.end(), line));
  }

  test::SandboxRoot root;
  test::LogCapture log;
};

TEST_F(ScannerDiscoveryTest, TwoHidGenericDevicesBindTheLastWhoseCodesBecomeTheBoardNumber) {
  addInputDevice(root, 0, "USB Keyboard", "hid-generic");
  addInputDevice(root, 1, "AT Translated Set 2 keyboard", "atkbd");
  addInputDevice(root, 2, "Barcode Scanner", "hid-generic");

  scannerDiscovery();
  ASSERT_TRUE(log.waitForLine("Reading scanner...", 5s));
  std::vector<std::string> want = {kMatchLine,
                                   "",
                                   "Id-> 0 Device-> USB Keyboard",
                                   kMatchLine,
                                   "",
                                   "Id-> 2 Device-> Barcode Scanner",
                                   "Scanner key reader on /dev/input/event2 Barcode Scanner",
                                   "Reading scanner..."};
  EXPECT_EQ(log.lines(), want);
  ScannerView v = scannerView();
  EXPECT_EQ(v.rdscan, (InputDevice{2, "Barcode Scanner"}));
  EXPECT_TRUE(v.scanDetected);
  EXPECT_TRUE(v.barcodeScannerInstalled);
  EXPECT_EQ(state().devs.size(), 3u);  // main thread only: this thread

  FifoWriter scanner;
  ASSERT_TRUE(scanner.open(devicePath(2)));
  EXPECT_FALSE(isRead(0)) << "the first hid-generic device must not be read";
  log.clear();
  ASSERT_TRUE(scanner.write(scannedCode({KEY_A, KEY_B, KEY_1, KEY_2})));
  ASSERT_TRUE(log.waitForLine("unitArrived AB12", 5s));
  EXPECT_EQ(scannerView().unitArrivedId, "AB12");

  // Unplugged halfway through the next code: the thread ends, the board
  // number stays.
  ASSERT_TRUE(scanner.write({test::keyRelease(KEY_C), test::keyRelease(KEY_D)}));
  scanner.close();
  joinScannerThreadsForTest();
  EXPECT_EQ(scannerView().unitArrivedId, "AB12");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"a AB12", "unitArrived AB12"}));
  EXPECT_TRUE(scannerView().scanDetected) << "only discovery clears it";
}

TEST_F(ScannerDiscoveryTest, AParentWithoutUeventIsReportedAndPassedOver) {
  addInputDevice(root, 0, "Power Button", std::nullopt);
  addInputDevice(root, 1, "Barcode Scanner", "hid-generic");

  scannerDiscovery();
  ASSERT_TRUE(log.waitForLine("Reading scanner...", 5s));
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "error in Open() open /sys/class/input/event0/device/device/uevent: "
            "No such file or directory");
  EXPECT_EQ(count("Id-> 1 Device-> Barcode Scanner"), 1);
  EXPECT_EQ(scannerView().rdscan, (InputDevice{1, "Barcode Scanner"}));
  unplug(1);
}

TEST_F(ScannerDiscoveryTest, OnlyADriverLineOfExactlyHidGenericMatches) {
  struct Case {
    const char* parentUevent;
    int matches;  // "first: " lines printed; the file is read up to the first match
  };
  const Case cases[] = {
      {"DRIVER=hid-generic\n", 1},
      {"HID_ID=0003:000005E0:00001300\nDRIVER=hid-generic", 1},
      {"DRIVER=hid-generic\nDRIVER=hid-generic\n", 1},
      {"DRIVER=hid-generic=extra\n", 1},
      {"DRIVER\n", 0},
      {"DRIVER=\n", 0},
      {"DRIVER=usbhid\n", 0},
      {"DRIVER=hid-generic \n", 0},
      {"DRIVER=hid-generic\r\n", 0},
      {" DRIVER=hid-generic\n", 0},
      {"driver=hid-generic\n", 0},
      {"HID_NAME=DRIVER=hid-generic\n", 0},
      {"", 0},
  };
  addInputDevice(root, 0, "Device", "placeholder");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parentUevent);
    resetStationStateForTest();
    log.clear();
    root.writeFile("/sys/class/input/event0/device/device/uevent", c.parentUevent);
    scannerDiscovery();
    EXPECT_EQ(count(kMatchLine), c.matches);
    EXPECT_EQ(scannerView().barcodeScannerInstalled, c.matches > 0);
    if (c.matches > 0) {
      unplug(0);
      joinScannerThreadsForTest();
    }
  }
}

TEST_F(ScannerDiscoveryTest, SearchesAgainOnlyAfterAllDevicesHaveGone) {
  addInputDevice(root, 0, "Barcode Scanner", "hid-generic");
  scannerDiscovery();
  ASSERT_TRUE(log.waitForLine("Reading scanner...", 5s));

  log.clear();
  scannerDiscovery();  // devices still there, a thread started: nothing to do
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(scannerView().scanDetected);

  unplug(0);
  joinScannerThreadsForTest();
  removeAllDevices();
  scannerDiscovery();
  EXPECT_FALSE(scannerView().scanDetected);
  EXPECT_TRUE(state().devs.empty());
  EXPECT_TRUE(log.lines().empty());

  addInputDevice(root, 0, "Power Button", std::nullopt);
  addInputDevice(root, 1, "Other Scanner", "hid-generic");
  scannerDiscovery();
  ASSERT_TRUE(log.waitForLine("Reading scanner...", 5s));
  EXPECT_EQ(count("Id-> 1 Device-> Other Scanner"), 1);
  EXPECT_EQ(scannerView().rdscan, (InputDevice{1, "Other Scanner"}));
  EXPECT_TRUE(scannerView().scanDetected);
  unplug(1);
}

TEST_F(ScannerDiscoveryTest, AScannerOnceFoundIsReadAgainWhenOnlyAKeyboardComesBack) {
  addInputDevice(root, 0, "Barcode Scanner", "hid-generic");
  scannerDiscovery();
  ASSERT_TRUE(log.waitForLine("Reading scanner...", 5s));
  unplug(0);
  joinScannerThreadsForTest();
  removeAllDevices();
  scannerDiscovery();
  ASSERT_FALSE(scannerView().scanDetected);

  addInputDevice(root, 0, "AT Translated Set 2 keyboard", "atkbd");
  log.clear();
  scannerDiscovery();
  ASSERT_TRUE(log.waitForLine("Reading scanner...", 5s));
  EXPECT_EQ(count(kMatchLine), 0);
  ScannerView v = scannerView();
  EXPECT_TRUE(v.barcodeScannerInstalled);
  EXPECT_TRUE(v.scanDetected);
  EXPECT_EQ(v.rdscan, (InputDevice{0, "Barcode Scanner"}));  // the last scanner found
  unplug(0);
}

TEST_F(ScannerDiscoveryTest, WithoutAScannerEverFoundNothingIsStarted) {
  addInputDevice(root, 0, "AT Translated Set 2 keyboard", "atkbd");
  scannerDiscovery();
  scannerDiscovery();
  ScannerView v = scannerView();
  EXPECT_FALSE(v.scanDetected);
  EXPECT_FALSE(v.barcodeScannerInstalled);
  EXPECT_FALSE(v.rdscan);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(isRead(0));
}

TEST_F(ScannerDiscoveryTest, ScannerThreadEndsAtOnceWithoutScanDetected) {
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().rdscan = InputDevice{0, "Barcode Scanner"};
  }
  InitBarcodeScanner();
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ScannerDiscoveryTest, ScannerThreadReportsADeviceThatCannotBeOpened) {
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().rdscan = InputDevice{5, "Barcode Scanner"};
    state().scanDetected = true;
  }
  InitBarcodeScanner();
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"Reading scanner...",
                                      "open /dev/input/event5: No such file or directory"}));
  EXPECT_TRUE(scannerView().scanDetected);
  EXPECT_EQ(scannerView().unitArrivedId, "NONE");
}

}  // namespace
}  // namespace qx
