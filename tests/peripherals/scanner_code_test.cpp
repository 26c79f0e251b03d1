// The key-name table and how the scanner thread assembles codes from events.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "input_fixture.h"
#include "peripherals/barcode_scanner.h"
#include "peripherals/key_names.h"
#include "state/station_state.h"
#include "support/log_capture.h"

namespace qx {
namespace {

using test::inputEvent;
using test::keyPress;
using test::keyRelease;
using test::keyRepeat;

// Runs of consecutive codes and their names; every code not listed has none.
struct NameRun {
  uint16_t first;
  std::vector<std::string> names;
};
const std::vector<NameRun> kExpectedNames = {
    {1, {"ESC"}},
    {2, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"}},
    {12, {"-", "=", "BS", "TAB"}},
    {16, {"Q", "W", "E", "R", "T", "Y", "U", "I", "O", "P"}},
    {26, {"[", "]", "ENTER", "L_CTRL"}},
    {30, {"A", "S", "D", "F", "G", "H", "J", "K", "L"}},
    {39, {";", "'", "`", "L_SHIFT", "\\"}},
    {44, {"Z", "X", "C", "V", "B", "N", "M"}},
    {51, {",", ".", "/", "R_SHIFT", "*", "L_ALT", "SPACE", "CAPS_LOCK"}},
    {59, {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10"}},
    {69,
     {"NUM_LOCK", "SCROLL_LOCK", "HOME", "UP_8", "PGUP_9", "-", "LEFT_4", "5", "RT_ARROW_6", "+",
      "END_1", "DOWN", "PGDN_3", "INS", "DEL"}},
    {87, {"F11", "F12"}},
    {96, {"R_ENTER", "R_CTRL", "/", "PRT_SCR", "R_ALT"}},
    {102, {"Home", "Up", "PgUp", "Left", "Right", "End", "Down", "PgDn", "Insert", "Del"}},
    {119, {"Pause"}},
};

TEST(ScannerKeyNames, EveryCodeHasItsNameAndUnlistedCodesHaveNone) {
  std::map<uint32_t, std::string> expected;
  for (const NameRun& run : kExpectedNames) {
    for (size_t i = 0; i < run.names.size(); ++i) expected[run.first + i] = run.names[i];
  }
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    auto it = expected.find(code);
    std::string want = it == expected.end() ? "" : it->second;
    ASSERT_EQ(keyName(static_cast<uint16_t>(code)), want) << "code " << code;
  }
}

struct AssemblyCase {
  const char* what;
  std::vector<input_event> events;
  std::string unitArrivedId;     // afterwards
  std::vector<std::string> log;  // lines printed
};

const std::vector<AssemblyCase> kAssemblyCases = {
    {"letters and digits, then ENTER",
     {keyRelease(KEY_A), keyRelease(KEY_B), keyRelease(KEY_1), keyRelease(KEY_2),
      keyRelease(KEY_ENTER)},
     "AB12",
     {"a AB12", "unitArrived AB12"}},
    {"left shift is removed from the code (but printed in the \"a\" line)",
     {keyRelease(KEY_A), keyRelease(KEY_LEFTSHIFT), keyRelease(KEY_B), keyRelease(KEY_LEFTSHIFT),
      keyRelease(KEY_ENTER)},
     "AB",
     {"a AL_SHIFTBL_SHIFT", "unitArrived AB"}},
    {"right shift is kept",
     {keyRelease(KEY_RIGHTSHIFT), keyRelease(KEY_A), keyRelease(KEY_ENTER)},
     "R_SHIFTA",
     {"a R_SHIFTA", "unitArrived R_SHIFTA"}},
    {"keypad Enter does not end a code, its name is appended",
     {keyRelease(KEY_1), keyRelease(KEY_KPENTER), keyRelease(KEY_2), keyRelease(KEY_ENTER)},
     "1R_ENTER2",
     {"a 1R_ENTER2", "unitArrived 1R_ENTER2"}},
    {"a second ENTER keeps the previous code",
     {keyRelease(KEY_X), keyRelease(KEY_ENTER), keyRelease(KEY_ENTER)},
     "X",
     {"a X", "unitArrived X", "a ", "unitArrived X"}},
    {"ENTER before any code leaves NONE",
     {keyRelease(KEY_ENTER)},
     "NONE",
     {"a ", "unitArrived NONE"}},
    {"presses and auto-repeats are ignored, only releases count",
     {keyPress(KEY_Q), keyRepeat(KEY_Q), keyRepeat(KEY_Q), keyRelease(KEY_Q), keyPress(KEY_ENTER),
      keyRepeat(KEY_ENTER), keyPress(KEY_W), keyRelease(KEY_W), keyRelease(KEY_ENTER)},
     "QW",
     {"a QW", "unitArrived QW"}},
    {"events other than keys are ignored, even with a key's code",
     {keyRelease(KEY_A), inputEvent(EV_SYN, KEY_ENTER, 0), inputEvent(EV_MSC, KEY_B, 0),
      inputEvent(EV_REL, KEY_C, 0), keyRelease(KEY_D), keyRelease(KEY_ENTER)},
     "AD",
     {"a AD", "unitArrived AD"}},
    {"codes without a name add nothing",
     {keyRelease(KEY_A), keyRelease(84), keyRelease(KEY_MUTE), keyRelease(KEY_B),
      keyRelease(KEY_ENTER)},
     "AB",
     {"a AB", "unitArrived AB"}},
    {"no ENTER: nothing happens", {keyRelease(KEY_A), keyRelease(KEY_B)}, "NONE", {}},
};

TEST(ScannerCodeAssembly, Table) {
  for (const AssemblyCase& c : kAssemblyCases) {
    SCOPED_TRACE(c.what);
    resetStationStateForTest();
    test::LogCapture log;
    std::string inputString;
    for (const input_event& ev : c.events) handleScannerEvent(ev, inputString);
    {
      std::lock_guard<std::mutex> lk(stateLock());
      EXPECT_EQ(state().unitArrivedId, c.unitArrivedId);
    }
    EXPECT_EQ(log.lines(), c.log);
  }
}

TEST(ScannerCodeAssembly, TheCodeCollectedSoFarCarriesOverToTheNextEnter) {
  resetStationStateForTest();
  test::LogCapture log;
  std::string inputString;
  for (auto ev : {keyRelease(KEY_1), keyRelease(KEY_ENTER), keyRelease(KEY_2), keyRelease(KEY_3)}) {
    handleScannerEvent(ev, inputString);
  }
  EXPECT_EQ(inputString, "23");
  handleScannerEvent(keyRelease(KEY_ENTER), inputString);
  EXPECT_EQ(inputString, "");
  std::lock_guard<std::mutex> lk(stateLock());
  EXPECT_EQ(state().unitArrivedId, "23");
}

}  // namespace
}  // namespace qx
