// The parameter handlers, family by family, through the dispatch of single
// messages (without the tip-temperature rule of the end of a batch).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "decoding/dispatch.h"
#include "decoding_fixture.h"

namespace qx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using HandlersTest = DecodingTest;

// Cartridges take the first 12 characters, serial numbers and lot codes the first 8, so the 9 of
// 123456789 and the trailing blank of the last row are cut off. The value goes to the shared
// message field and to the port's own variable.
TEST_F(HandlersTest, IdentityTakesItsWidthAndReportsChanges) {
  struct Case {
    const char* message;
    std::string QXMessage::*field;
    const char* fieldValue;
    std::string StationState::*portVariable;
    const char* port;
  } cases[] = {
      {"P13:ABCDEFGHIJKLMN", &QXMessage::Cartridge, "ABCDEFGHIJKL", &StationState::cartridgeA, "A"},
      {"P14:123456789", &QXMessage::SerialNumber, "12345678", &StationState::serialNumberA, "A"},
      {"P15:00000777", &QXMessage::LotCode, "00000777", &StationState::lotCodeA, "A"},
      {"P21:ZYXWVUTSRQPO", &QXMessage::Cartridge, "ZYXWVUTSRQPO", &StationState::cartridgeB, "B"},
      {"P22:87654321", &QXMessage::SerialNumber, "87654321", &StationState::serialNumberB, "B"},
      {"P23:11112222 ", &QXMessage::LotCode, "11112222", &StationState::lotCodeB, "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    resetStationStateForTest();
    // The fixture starts the counters once per test, not per row, so the loop must zero this one
    // itself.
    writeP29Calls = 0;
    dispatchMessage(c.message);
    EXPECT_EQ(msg().*c.field, c.fieldValue);
    EXPECT_EQ(s().*c.portVariable, c.fieldValue);
    EXPECT_EQ(msg().TipInUse, c.port);
    EXPECT_EQ(c.port[0] == 'A' ? s().tipInUseA : s().tipInUseB, c.port);
    EXPECT_EQ(writeP29Calls, 1);
    dispatchMessage(c.message);  // same value again: no change, no record
    EXPECT_EQ(writeP29Calls, 1);
  }
  EXPECT_TRUE(log.text().empty());
}

// The value is compared with the port's variable, not with the shared field: the field still holds
// the same cartridge, yet a second record is written because cartridgeA was reset.
TEST_F(HandlersTest, IdentityResetByTheSystemRecordsCountsAsAChange) {
  dispatchMessage("P13:ABCDEFGHIJKL");
  s().cartridgeA = kNone;  // as after a system-off record
  dispatchMessage("P13:ABCDEFGHIJKL");
  EXPECT_EQ(writeP29Calls, 2);
}

TEST_F(HandlersTest, ShortIdentityChangesNeitherTheSharedFieldNorThePort) {
  dispatchMessage("P14:1234567");
  // Seven characters of the needed eight: the field keeps its default 0, but the port is still
  // marked as in use.
  EXPECT_EQ(msg().SerialNumber, "0");
  EXPECT_EQ(msg().TipInUse, "A");
  EXPECT_EQ(s().serialNumberA, "NONE");
  EXPECT_EQ(writeP29Calls, 0);

  // The shared field holds port B's cartridge; a short port-A value must not
  // copy it into port A.
  dispatchMessage("P21:ZYXWVUTSRQPO");
  dispatchMessage("P13:SHORT");
  EXPECT_EQ(msg().TipInUse, "A");
  EXPECT_EQ(s().tipInUseA, "A");
  EXPECT_EQ(s().cartridgeA, "NONE");
  EXPECT_EQ(s().cartridgeB, "ZYXWVUTSRQPO");
  EXPECT_EQ(writeP29Calls, 1);  // port B's change only
}

// Port A turns Fahrenheit into Celsius and cuts toward zero: 0000F is -17.8 and gives -17, and a
// bare F counts as 0. Port B keeps the digits as sent, so 0700F stays 0700 with unit F.
TEST_F(HandlersTest, TipTemperatureBothPorts) {
  struct Case {
    const char* message;
    const char* tip;
    const char* unit;      // TemperatureUnit
    const char* portUnit;  // temperatureUnitA or B
  } cases[] = {
      {"P31:0700F", "371", "C", "C"},  {"P31:0212F", "99", "C", "C"},
      {"P31:0032F", "0", "C", "C"},    {"P31:0000F", "-17", "C", "C"},
      {"P31:F", "-17", "C", "C"},      {"P31:0371C", "0371", "C", "C"},
      {"P31:0700FC", "0700F", "C", "C"},  // both letters: the C step last
      {"P31:0371", "0", "F", ""},      // no letter: nothing but the sample
      {"P32:0700F", "0700", "F", "F"}, {"P32:0371C", "0371", "C", "C"},
      {"P32:F", "", "F", "F"},         {"P32:0371", "0", "F", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    resetStationStateForTest();
    dispatchMessage(c.message);
    bool portA = std::string_view(c.message).starts_with("P31");
    EXPECT_EQ(msg().TipTemperature, c.tip);
    EXPECT_EQ(msg().TemperatureUnit, c.unit);
    EXPECT_EQ(portA ? s().temperatureUnitA : s().temperatureUnitB, c.portUnit);
    EXPECT_EQ(portA ? s().temperatureUnitB : s().temperatureUnitA, "");
    // With no unit letter, the port copy and the sample still take the present shared value, 0
    // after the reset.
    EXPECT_EQ(portA ? s().tipTempA : s().tipTempB, c.tip);
    EXPECT_EQ(portA ? s().tipTempB : s().tipTempA, kNone);
    EXPECT_THAT(portA ? s().tempSliceA : s().tempSliceB, ElementsAre(c.tip));
    EXPECT_THAT(portA ? s().tempSliceB : s().tempSliceA, IsEmpty());
    EXPECT_EQ(msg().TipInUse, portA ? "A" : "B");
    EXPECT_EQ(portA ? s().tipInUseA : s().tipInUseB, portA ? "A" : "B");
  }
}

// P33 and P34 need at least eight characters and read the sixth to eighth as Fahrenheit:
// xxxxx700yy gives 371, and abc counts as 0 and gives -17. P36 and P37 parse the whole value and
// store it reformatted, 250.50 as 250.5 and 1e2 as 100, or 0 for text such as abc; they leave both
// port variables alone.
TEST_F(HandlersTest, IdleTemperatures) {
  struct Case {
    const char* message;
    const char* idleTemp;   // IdleTemp
    const char* idleTempA;
    const char* idleTempB;
    const char* port;
  } cases[] = {
      {"P33:00000212", "99", "99", "NONE", "A"},
      {"P33:0000021", "0", "NONE", "NONE", "A"},  // 7 characters: only the port
      {"P33:xxxxx700yy", "371", "371", "NONE", "A"},
      {"P34:00000212", "99", "NONE", "99", "B"},
      {"P34:00000abc", "-17", "NONE", "-17", "B"},
      {"P36:250.50", "250.5", "NONE", "NONE", "A"},
      {"P36:0300", "300", "NONE", "NONE", "A"},
      {"P36: ", "0", "NONE", "NONE", "A"},         // one blank: unchanged
      {"P36: 250", "0", "NONE", "NONE", "A"},      // blank before the number
      {"P36:", "0", "NONE", "NONE", "A"},
      {"P36:-INF", "-Inf", "NONE", "NONE", "A"},
      {"P37:1e2", "100", "NONE", "NONE", "B"},
      {"P37:nan", "NaN", "NONE", "NONE", "B"},
      {"P37:abc", "0", "NONE", "NONE", "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    resetStationStateForTest();
    dispatchMessage(c.message);
    EXPECT_EQ(msg().IdleTemp, c.idleTemp);
    EXPECT_EQ(s().idleTempA, c.idleTempA);
    EXPECT_EQ(s().idleTempB, c.idleTempB);
    EXPECT_EQ(msg().TipInUse, c.port);
    EXPECT_EQ(c.port[0] == 'A' ? s().tipInUseA : s().tipInUseB, c.port);
  }
  // After a reset the field is already 0, so the one-blank row above cannot tell unchanged from
  // set to 0; starting from 180 can.
  msg().IdleTemp = "180";
  dispatchMessage("P37: ");
  EXPECT_EQ(msg().IdleTemp, "180");
}

// The first character is skipped and a short piece after it is read: A050 gives 50, while 05X is
// no number and gives 0. Each P02 adds one sample, even the one too short to read.
TEST_F(HandlersTest, PowerAndIdlePower) {
  dispatchMessage("P02:A050");
  EXPECT_EQ(msg().Power, "50");
  EXPECT_EQ(s().power, "50");
  dispatchMessage("P02:AB");  // too short: the present Power again
  dispatchMessage("P02:A05X");
  dispatchMessage("P02:x-7.9yyy");
  EXPECT_THAT(s().powerSlice, ElementsAre("50", "50", "0", "-7"));
  EXPECT_EQ(msg().Power, "-7");

  dispatchMessage("P35:A030");
  EXPECT_EQ(msg().IdlePower, "30");
  EXPECT_EQ(s().idlePower, "30");
  dispatchMessage("P35:A0");
  EXPECT_EQ(s().idlePower, "30");
  EXPECT_THAT(s().powerSlice, ElementsAre("50", "50", "0", "-7"));  // idle power is no sample
}

// Port B keeps the digits unconverted, so each sample equals its loop number. Of 10005 samples the
// oldest five, 0 to 4, are dropped, which leaves 5 in front.
TEST_F(HandlersTest, SampleListsKeepTheNewestAtTheirBound) {
  for (int i = 0; i < 10'005; ++i) dispatchMessage("P32:" + std::to_string(i) + "F");
  ASSERT_EQ(s().tempSliceB.size(), 10'000u);
  EXPECT_EQ(s().tempSliceB.front(), "5");
  EXPECT_EQ(s().tempSliceB.back(), "10004");
}

// The value must be exactly eight characters, of which the first three do not matter, as xyz00001
// shows. 00001 starts a joint and empties the samples. 00010, 00110, 01010 and 10010 end one with
// events 3, 5, 51 and 52 and one record. The other eight-character rows only turn the status to
// false; a wrong length changes nothing.
TEST_F(HandlersTest, JointCyclePatterns) {
  struct Case {
    const char* message;
    const char* solderEvent;
    const char* solderingStatus;
    bool samplesCleared;
    int records;
  } cases[] = {
      {"P01:00000001", "7", "true", true, 0},  {"P01:xyz00001", "7", "true", true, 0},
      {"P01:00000010", "3", "false", false, 1}, {"P01:00000110", "5", "false", false, 1},
      {"P01:00001010", "51", "false", false, 1}, {"P01:00010010", "52", "false", false, 1},
      {"P01:00000011", "9", "false", false, 0}, {"P01:00001110", "9", "false", false, 0},
      {"P01:00000000", "9", "false", false, 0}, {"P01:0000001", "9", "true", false, 0},
      {"P01:000000001", "9", "true", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    resetStationStateForTest();
    log.clear();
    writeDBCalls = 0;
    // No pattern sets event 9, and the status starts as true, so an untouched field can be told
    // from one set to false.
    msg().SolderEvent = "9";
    msg().SolderingStatus = "true";
    msg().Power = "40";
    s().tempSliceA = {"300"};
    s().powerSlice = {"40"};
    dispatchMessage(c.message);
    EXPECT_EQ(msg().SolderEvent, c.solderEvent);
    EXPECT_EQ(msg().SolderingStatus, c.solderingStatus);
    EXPECT_EQ(s().tempSliceA.empty(), c.samplesCleared);
    EXPECT_EQ(s().powerSlice.empty(), c.samplesCleared);
    EXPECT_EQ(msg().Power, c.samplesCleared ? "0" : "40");
    EXPECT_EQ(writeDBCalls, c.records);
    EXPECT_EQ(log.lines().size(), static_cast<size_t>(c.records));  // "Writing message"
    EXPECT_EQ(s().sendDataToServer == kEmpty, c.records == 0);
  }
}

// The start pattern empties the lists, so the power 10 and the 0400F sample are not in the record.
// 0700F and 0705F give 371 and 373, the 0650 of P32 goes to port B's list, and the 00000000 in
// between keeps the samples. The last P31 puts port A back in use before the end pattern writes
// the record.
TEST_F(HandlersTest, JointCycleCollectsSamplesBetweenStartAndEnd) {
  processPvalues({"P02:A010", "P31:0400F", "P01:00000001", "P31:0700F", "P02:A050",
                  "P32:0650F", "P01:00000000", "P31:0705F", "P01:00000010"});
  EXPECT_EQ(writeDBCalls, 1);
  EXPECT_EQ(s().sendDataToServer,
            R"({"Cartridge":"UNKNOWN","TipInUse":"A","Power":"[50]","IdlePower":"NONE",)"
            R"("IdleTemp":"NONE","TipTemperature":"[371,373]","TemperatureUnit":"C",)"
            R"("JointCount":"0","SerialNumber":"0","LotCode":"0","SolderingStatus":"false",)"
            R"("SolderEvent":"3","SystemError":"NONE"})");
}

// Ten zeros set SolderEvent to 1 and 1000000000 sets it to 0; the other rows leave the 9, even
// 1111111111, which also starts with 1. The status text goes both to the station state and to
// SystemError.
TEST_F(HandlersTest, StatusWordValues) {
  struct Case {
    const char* value;
    const char* solderEvent;
    const char* statusText;
    int records;
  } cases[] = {
      {"0000000000", "1", "ON", 0},      {"1000000000", "0", "SLEEP", 1},
      {"0100000000", "9", "ON,OPEN", 1}, {"2100000000", "9", "ONOPEN", 1},
      {"1111111111", "9", "SLEEP,OPEN,ESD,TEMP,CAL,LOAD,NCC", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    resetStationStateForTest();
    writeP29Calls = 0;
    msg().SolderEvent = "9";
    dispatchMessage(std::string("P29:") + c.value);
    EXPECT_EQ(msg().SolderEvent, c.solderEvent);
    EXPECT_EQ(s().rawP29Value, c.value);
    EXPECT_EQ(s().systemStatusP29, c.statusText);
    EXPECT_EQ(msg().SystemError, c.statusText);
    EXPECT_EQ(writeP29Calls, c.records);
  }
  EXPECT_TRUE(log.text().empty());
}

TEST_F(HandlersTest, StatusWordChangeDetectionAndOrder) {
  // The writer runs before the new status text is stored, and whatever it
  // stores is then replaced.
  std::vector<std::string> seenByWriter;
  // Replaces the fixture's counter with a writer that notes what it can see: the raw word is
  // already the new one, the status text still the old one.
  recordWriters().writeP29 = [&] {
    expectLockFree();
    std::lock_guard<std::mutex> lk(stateLock());
    seenByWriter.push_back(s().systemStatusP29 + "|" + s().rawP29Value);
    s().systemStatusP29 = "";  // as the system-record text of 2000000000 would be
  };
  // The all-zero word writes no record here and the repeated 0100000000 is no change, so four
  // messages make two records.
  dispatchMessage("P29:0000000000");
  dispatchMessage("P29:0100000000");
  dispatchMessage("P29:0100000000");
  dispatchMessage("P29:2000000000");
  EXPECT_EQ(seenByWriter, (std::vector<std::string>{"ON|0100000000", "ON,OPEN|2000000000"}));
  EXPECT_EQ(s().systemStatusP29, "ON");

  // Nine, eleven and no characters: a word must have exactly ten, so the last good values have to
  // survive these.
  for (const char* wrongLength : {"P29:000000000", "P29:00000000000", "P29:"}) {
    dispatchMessage(wrongLength);
  }
  EXPECT_EQ(s().rawP29Value, "2000000000");
  EXPECT_EQ(s().systemStatusP29, "ON");
  EXPECT_EQ(msg().SystemError, "ON");
  EXPECT_EQ(seenByWriter.size(), 2u);
}

// Only a ten-character value is decoded. Its first two characters choose model and dual use: 01
// and 11 are QX-7300 with NO and YES, 10 and 00 are QX-700 with NO. The last two concern packet
// messaging: 01 starts it, 10 ends it and calls writeDualPacket, 11 and 00 do neither. The middle
// six do not matter, as xxxxxx shows.
TEST_F(HandlersTest, StationModelValues) {
  struct Case {
    const char* value;
    std::vector<std::string> lines;  // after "Value of P39 is ..."
    const char* model;
    const char* dual;
    int dualPackets;
  } cases[] = {
      {"0100000001",
       {"Trimmed bytes P39 0100000001 10", "Substring P39 01", "Values QX-7300 NO",
        "Substring P39 01", "Start of A+B packet messaging"},
       "QX-7300", "NO", 0},
      {"1100000010",
       {"Trimmed bytes P39 1100000010 10", "Substring P39 11", "Values QX-7300 YES",
        "Substring P39 10", "End of A+B packet messaging"},
       "QX-7300", "YES", 1},
      {"10xxxxxx11",
       {"Trimmed bytes P39 10xxxxxx11 10", "Substring P39 10", "Values QX-700 NO",
        "Substring P39 11"},
       "QX-700", "NO", 0},
      {"0012345600",
       {"Trimmed bytes P39 0012345600 10", "Substring P39 00", "Values QX-700 NO",
        "Substring P39 00"},
       "QX-700", "NO", 0},
      {"2200000010",
       {"Trimmed bytes P39 2200000010 10", "Substring P39 22", "Values NONE NONE",
        "Substring P39 10", "End of A+B packet messaging"},
       "NONE", "NONE", 1},
      {"11000000100", {"Trimmed bytes P39 11000000100 11"}, "NONE", "NONE", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    resetStationStateForTest();
    log.clear();
    writeDualPacketCalls = 0;
    dispatchMessage(std::string("P39:") + c.value);
    std::vector<std::string> want{std::string("Value of P39 is ") + c.value};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(log.lines(), want);
    EXPECT_EQ(s().psuModel, c.model);
    EXPECT_EQ(s().dualUse, c.dual);
    EXPECT_EQ(writeDualPacketCalls, c.dualPackets);
  }
}

// Unknown pairs such as 22 and 99 leave the stored model alone, but the last two characters of
// those values are still acted on.
TEST_F(HandlersTest, StationModelKeepsTheLastRecognisedPair) {
  processPvalues({"P39:1100000000", "P39:2200000010", "P39:9900000010"});
  EXPECT_EQ(s().psuModel, "QX-7300");
  EXPECT_EQ(s().dualUse, "YES");
  EXPECT_EQ(writeDualPacketCalls, 2);  // two end markers, two calls
}

}  // namespace
}  // namespace qx::test
