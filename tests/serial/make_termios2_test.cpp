/*
 * Checks how makeTermios2 turns serial options into a termios2 structure or an error text. Each
 * table row changes one valid base setup, and a single parameterized test compares the outcome
 * with the row's expected error or register values. A separate test covers a baud rate other than
 * the base one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "serial/open_linux.h"

namespace qx::serial {
namespace {

// Valid base for every test here: a row states only its difference, so changing a value here
// shifts the expectations of the rows that rely on it.
OpenOptions stationLine() {
  OpenOptions o;
  o.PortName = "/dev/ttyUSB0";
  o.BaudRate = 115200;
  o.DataBits = 8;
  o.StopBits = 1;
  o.ParityMode = PARITY_NONE;
  o.MinimumReadSize = 4;
  return o;
}

struct Case {
  const char* name;
  void (*change)(OpenOptions&);
  std::optional<std::string> error;  // expected error text, or success
  // The defaults are what the unchanged base setup must give, so a row lists only values that
  // differ. Rows with an error never have them compared.
  uint8_t vtime = 0;
  uint8_t vmin = 4;
  uint32_t cflag = 0x18B0;
};

// Timeouts are in milliseconds and VTIME counts tenths of a second, rounded to nearest: 149 gives
// 1, 150 gives 2. 25549 gives 255, the most a byte holds, while 25550 would give 256 and is
// refused. A minimum of 300 keeps its low 8 bits: 300 - 256 = 44.
const Case kCases[] = {
    {"StationLine", [](OpenOptions&) {}, std::nullopt},
    {"NoTimeoutNoMinimum", [](OpenOptions& o) { o.MinimumReadSize = 0; },
     "invalid values for InterCharacterTimeout and MinimumReadSize"},
    {"TimeoutRoundsDownToZero",
     [](OpenOptions& o) {
       o.MinimumReadSize = 0;
       // 49 ms rounds to 0 tenths, so with a minimum of 0 the pair is refused just as if no
       // timeout had been given.
       o.InterCharacterTimeout = 49;
     },
     "invalid values for InterCharacterTimeout and MinimumReadSize"},
    {"HalfRoundsUp",
     [](OpenOptions& o) {
       o.MinimumReadSize = 0;
       o.InterCharacterTimeout = 50;
     },
     std::nullopt, 1, 0},
    {"JustBelowHalf", [](OpenOptions& o) { o.InterCharacterTimeout = 149; }, std::nullopt, 1, 4},
    {"SecondHalf", [](OpenOptions& o) { o.InterCharacterTimeout = 150; }, std::nullopt, 2, 4},
    {"LargestTimeout", [](OpenOptions& o) { o.InterCharacterTimeout = 25549; }, std::nullopt, 255,
     4},
    {"TimeoutTooLarge", [](OpenOptions& o) { o.InterCharacterTimeout = 25550; },
     "invalid value for InterCharacterTimeout"},
    {"TimeoutFarTooLarge", [](OpenOptions& o) { o.InterCharacterTimeout = 0xFFFFFFFF; },
     "invalid value for InterCharacterTimeout"},
    {"MinimumCutTo8Bits", [](OpenOptions& o) { o.MinimumReadSize = 300; }, std::nullopt, 0, 44},
    {"TwoStopBits", [](OpenOptions& o) { o.StopBits = 2; }, std::nullopt, 0, 4, 0x18F0},
    {"OddParity", [](OpenOptions& o) { o.ParityMode = PARITY_ODD; }, std::nullopt, 0, 4, 0x1BB0},
    {"EvenParity", [](OpenOptions& o) { o.ParityMode = PARITY_EVEN; }, std::nullopt, 0, 4, 0x19B0},
    {"FiveDataBits", [](OpenOptions& o) { o.DataBits = 5; }, std::nullopt, 0, 4, 0x1880},
    {"SevenDataBits", [](OpenOptions& o) { o.DataBits = 7; }, std::nullopt, 0, 4, 0x18A0},
    {"FlowControl", [](OpenOptions& o) { o.RTSCTSFlowControl = true; }, std::nullopt, 0, 4,
     0x800018B0},
    {"BadStopBits", [](OpenOptions& o) { o.StopBits = 0; }, "invalid setting for StopBits"},
    {"BadParity", [](OpenOptions& o) { o.ParityMode = static_cast<ParityMode>(3); },
     "invalid setting for ParityMode"},
    {"BadDataBits", [](OpenOptions& o) { o.DataBits = 9; }, "invalid setting for DataBits"},
    {"StopBitsReportedBeforeParityAndDataBits",
     [](OpenOptions& o) {
       // All three fields are bad at once, so the message shows which check comes first.
       o.StopBits = 0;
       o.ParityMode = static_cast<ParityMode>(3);
       o.DataBits = 9;
     },
     "invalid setting for StopBits"},
    {"ParityReportedBeforeDataBits",
     [](OpenOptions& o) {
       o.ParityMode = static_cast<ParityMode>(3);
       o.DataBits = 9;
     },
     "invalid setting for ParityMode"},
    {"TimeoutReportedBeforeLineFields",
     [](OpenOptions& o) {
       o.InterCharacterTimeout = 30000;
       o.StopBits = 0;
     },
     "invalid value for InterCharacterTimeout"},
};

class MakeTermios2 : public ::testing::TestWithParam<Case> {};

TEST_P(MakeTermios2, GivesLineSettingsOrFirstError) {
  const Case& c = GetParam();
  OpenOptions o = stationLine();
  c.change(o);
  Termios2Result r = makeTermios2(o);
  if (c.error) {
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message, *c.error);
    // On an error the settings are not compared, as the row has no expectation for them.
    return;
  }
  ASSERT_FALSE(r.error.has_value()) << r.error->message;
  const termios2& t = r.value;
  EXPECT_EQ(t.c_cflag, c.cflag);
  EXPECT_EQ(t.c_iflag, 0u);
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_line, 0u);
  EXPECT_EQ(t.c_cc[kVTIME], c.vtime);
  EXPECT_EQ(t.c_cc[kVMIN], c.vmin);
  // The remaining control characters must be zero, so no stray value goes unnoticed.
  for (size_t i = 0; i < kNCCS; ++i) {
    if (i != kVTIME && i != kVMIN) {
      EXPECT_EQ(t.c_cc[i], 0u) << "c_cc[" << i << "]";
    }
  }
  EXPECT_EQ(t.c_ispeed, 115200u);
  EXPECT_EQ(t.c_ospeed, 115200u);
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, MakeTermios2, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MakeTermios2Speed, AnyBaudRateIsSetExactly) {
  OpenOptions o = stationLine();
  o.BaudRate = 250000;  // not in the fixed Bnnn table
  Termios2Result r = makeTermios2(o);
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(r.value.c_ispeed, 250000u);
  EXPECT_EQ(r.value.c_ospeed, 250000u);
  EXPECT_TRUE(r.value.c_cflag & kBOTHER);
}

}  // namespace
}  // namespace qx::serial
