/*
 * Checks the table of candidate serial ports and the choice among them. The table test compares
 * the rows with one another and converts the first into terminal settings. The choice test builds
 * a /dev in a sandbox, seeds the shared station state with an earlier choice, runs
 * initSerialPort() and compares the whole chosen row with the expected one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial/open_linux.h"
#include "state/station_state.h"
#include "supervisor/serial_link.h"
#include "support/sandbox_root.h"

namespace qx {
namespace {

TEST(PortTable, FiveIdenticalStationRowsGivingARaw115200Line) {
  const auto& table = portTable();
  for (size_t i = 0; i < table.size(); ++i) {
    const serial::OpenOptions& row = table[i];
    EXPECT_EQ(row.PortName, "/dev/ttyUSB" + std::to_string(i));
    // Row 0 with only its name replaced, so any other field that differs in a later row fails the
    // comparison.
    serial::OpenOptions expected = table[0];
    expected.PortName = row.PortName;
    EXPECT_EQ(row, expected);
  }
  const serial::OpenOptions& row = table[0];
  EXPECT_EQ(row.BaudRate, 115200u);
  EXPECT_EQ(row.DataBits, 8u);
  EXPECT_EQ(row.StopBits, 1u);
  EXPECT_EQ(row.ParityMode, serial::PARITY_NONE);
  EXPECT_FALSE(row.RTSCTSFlowControl);
  EXPECT_EQ(row.InterCharacterTimeout, 0u);
  EXPECT_EQ(row.MinimumReadSize, 4u);
  EXPECT_FALSE(row.Rs485Enable || row.Rs485RtsHighDuringSend || row.Rs485RtsHighAfterSend ||
               row.Rs485RxDuringTx);
  EXPECT_EQ(row.Rs485DelayRtsBeforeSend, 0);
  EXPECT_EQ(row.Rs485DelayRtsAfterSend, 0);

  serial::Termios2Result t = serial::makeTermios2(row);
  ASSERT_FALSE(t.error.has_value());
  EXPECT_EQ(t.value.c_cflag, 0x18B0u);
  // VTIME 0 with VMIN 4 means no timer: a blocking raw read waits until four bytes are there.
  EXPECT_EQ(t.value.c_cc[serial::kVTIME], 0u);
  EXPECT_EQ(t.value.c_cc[serial::kVMIN], 4u);
}

struct ChoiceCase {
  const char* name;
  int previous;              // row chosen before, -1: never chosen (all fields zero)
  std::vector<int> present;  // /dev/ttyUSBn that exist now
  int expected;              // row chosen after, -1: still all fields zero
};

class PortChoice : public ::testing::TestWithParam<ChoiceCase> {
 protected:
  void SetUp() override {
    root_.activate();
    resetStationStateForTest();
  }
  void TearDown() override { resetStationStateForTest(); }
  test::SandboxRoot root_;
};

TEST_P(PortChoice, HighestExistingNameWinsAndNoneKeepsTheLast) {
  const ChoiceCase& c = GetParam();
  root_.makeDir("/dev");
  // A link whose target is gone does not count: the query follows links.
  root_.symlink(root_.resolve("/dev/pts/gone"), "/dev/ttyUSB4");
  // An empty regular file is enough, since the choice rests on the name existing. With 1 and 3
  // present, row 3 must win although the dangling ttyUSB4 is higher.
  for (int n : c.present) root_.writeFile("/dev/ttyUSB" + std::to_string(n), "");
  // The sign is tested before the cast, as -1 would become a huge index.
  state().serialConfigOptions =
      c.previous < 0 ? serial::OpenOptions{} : portTable()[static_cast<size_t>(c.previous)];

  initSerialPort();

  serial::OpenOptions expected =
      c.expected < 0 ? serial::OpenOptions{} : portTable()[static_cast<size_t>(c.expected)];
  EXPECT_EQ(state().serialConfigOptions, expected)
      << "chose \"" << state().serialConfigOptions.PortName << "\"";
}

// The last field of each case becomes the test's name suffix, so it must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(Cases, PortChoice,
                         ::testing::Values(ChoiceCase{"OneAndThree", -1, {1, 3}, 3},
                                           ChoiceCase{"OnlyZero", -1, {0}, 0},
                                           ChoiceCase{"ReappearsAsTwo", 0, {2}, 2},
                                           ChoiceCase{"NoneKeepsTheLast", 2, {}, 2},
                                           ChoiceCase{"NoneAtFirstStart", -1, {}, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx
