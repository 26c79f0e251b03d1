/*
 * Sends batches of raw messages through processPvalues and checks what lands in the shared station
 * state. A message is split into identifier and value and handled by identifier; once the batch is
 * done, a range rule is applied to the shared tip temperature. The cases pin down the splitting,
 * what is ignored and what that closing rule leaves alone.
 */
#include "decoding/dispatch.h"

#include <gtest/gtest.h>

#include "decoding_fixture.h"

namespace qx::test {
namespace {

using DispatchTest = DecodingTest;

TEST_F(DispatchTest, ValueIsBetweenFirstAndSecondColon) {
  processPvalues({"P13:ABCDEFGHIJKL:XYZ", "P14:12345678:"});
  EXPECT_EQ(msg().Cartridge, "ABCDEFGHIJKL");
  EXPECT_EQ(msg().SerialNumber, "12345678");
  // The literal is split so that a NUL escape does not swallow the digit after it as octal, and
  // the length 14 is given because a plain C string would end at the first NUL.
  processPvalues({std::string("P1\0" "5:876\0" "54321", 14)});  // NUL bytes removed from both
  EXPECT_EQ(msg().LotCode, "87654321");
}

TEST_F(DispatchTest, MessagesThatDoNotFitAreSkippedSilently) {
  processPvalues({"p13:ABCDEFGHIJKL", "P013:ABCDEFGHIJKL", " P13:ABCDEFGHIJKL",
                  "P13 :ABCDEFGHIJKL", "P1:ABCDEFGHIJKL", "P13ABCDEFGHIJKL", "", "P1A:x",
                  "P03:00000001", "P30:1", "P38:0700F", "P40:1100000010", ":P13:ABCDEFGHIJKL"});
  StationState fresh;
  EXPECT_EQ(msg(), fresh.rcvdQXmessage);
  EXPECT_EQ(s().cartridgeA, kNone);
  EXPECT_TRUE(s().tempSliceA.empty());
  EXPECT_EQ(writeP29Calls, 0);
  EXPECT_TRUE(log.text().empty());
}

TEST_F(DispatchTest, JointCountsAreTakenWhole) {
  processPvalues({"P20:"});
  EXPECT_EQ(s().jointCountA, "");
  EXPECT_EQ(msg().JointCount, "");
  EXPECT_EQ(msg().TipInUse, "A");
  EXPECT_EQ(s().tipInUseA, "A");

  processPvalues({"P28:000123 x"});
  EXPECT_EQ(s().jointCountB, "000123 x");
  EXPECT_EQ(msg().JointCount, "000123 x");
  EXPECT_EQ(msg().TipInUse, "B");
  EXPECT_EQ(s().tipInUseB, "B");
  EXPECT_EQ(s().jointCountA, "");
}

// A number above 2000 or below -1 becomes -1; the two limits themselves stay. Text that is no
// number, NaN and the empty string are left alone, and a value that passes keeps its spelling, as
// 0371 does.
TEST_F(DispatchTest, TipTemperatureRuleAfterTheBatch) {
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {{"2500", "-1"}, {"-2", "-1"},  {"-40", "-1"}, {"2000.5", "-1"}, {"inf", "-1"},
               {"2000", "2000"}, {"-1", "-1"}, {"371", "371"}, {"0371", "0371"},
               {"abc", "abc"},   {"NaN", "NaN"}, {"", ""}};
  for (const auto& c : cases) {
    msg().TipTemperature = c.before;
    processPvalues({""});  // a batch that calls no handler still applies the rule
    EXPECT_EQ(msg().TipTemperature, c.after) << c.before;
  }
}

TEST_F(DispatchTest, RuleSeesOnlyTheBatchsLastValue) {
  // Two P31 in one batch: both samples kept in order; only the field is
  // checked afterwards.
  processPvalues({"P31:9999C", "P31:0700F"});
  // 700 F is (700 - 32) * 5 / 9 = 371.1, cut to 371; it has replaced 9999 in the field before the
  // rule runs.
  EXPECT_EQ(msg().TipTemperature, "371");
  ASSERT_EQ(s().tempSliceA.size(), 2u);
  EXPECT_EQ(s().tempSliceA[0], "9999");
  EXPECT_EQ(s().tempSliceA[1], "371");

  processPvalues({"P31:0700F", "P31:9999C"});
  EXPECT_EQ(msg().TipTemperature, "-1");
  EXPECT_EQ(s().tipTempA, "9999");  // the port copy is not touched by the rule

  // The next sample without a unit letter appends the "-1" left by the rule.
  processPvalues({"P31:0371"});
  EXPECT_EQ(s().tempSliceA.back(), "-1");
}

TEST_F(DispatchTest, EveryP39IsAnnounced) {
  processPvalues({"P39:", "P39:12", "P39:0100000000:x"});
  // Only the ten-character value is decoded further; lengths 0 and 2 stop after the trimmed line.
  // The x after the second colon is not part of the value.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Value of P39 is ",
                             "Trimmed bytes P39  0",
                             "Value of P39 is 12",
                             "Trimmed bytes P39 12 2",
                             "Value of P39 is 0100000000",
                             "Trimmed bytes P39 0100000000 10",
                             "Substring P39 01",
                             "Values QX-7300 NO",
                             "Substring P39 00",
                         }));
}

}  // namespace
}  // namespace qx::test
