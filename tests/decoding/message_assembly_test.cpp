/*
 * Checks the JSON text that createMessageJSON builds from the station's message and sample lists,
 * and the list formatting of listText by itself. The fixture fills the message and both ports with
 * values, each test changes what it is about, and the result is read back from sendDataToServer.
 * That slot has to be empty beforehand, because a waiting message is not overwritten.
 */
#include "decoding/message_assembly.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "decoding_fixture.h"

namespace qx::test {
namespace {

class MessageAssemblyTest : public DecodingTest {
 protected:
  void SetUp() override {
    DecodingTest::SetUp();
    QXMessage& m = msg();
    m.Cartridge = "QX-CART-0001";
    // The message's own 44, 999 and 373 appear in no expected text: Power, IdleTemp and
    // TipTemperature come from the slices and the per-port idle temperatures, so a message field
    // leaking through fails the comparison.
    m.Power = "44";
    m.IdlePower = "3";
    m.IdleTemp = "999";
    m.TipTemperature = "373";
    m.TemperatureUnit = "C";
    m.JointCount = "41";
    m.SerialNumber = "00012345";
    m.LotCode = "00000777";
    m.SolderEvent = "3";
    m.SystemError = "ON";
    s().tempSliceA = {"350", "352", "355"};
    s().tempSliceB = {"0650", "0660"};
    s().powerSlice = {"12", "15", "20"};
    s().idleTempA = "180";
    s().idleTempB = "190";
    s().idlePower = "3";
  }

  // Spells out the whole text, so field order and the absence of blanks are checked too. Power is
  // the powerSlice list whichever port is in use.
  static std::string expected(const char* tipInUse, const char* idleTemp, const char* samples) {
    return std::string(R"({"Cartridge":"QX-CART-0001","TipInUse":")") + tipInUse +
           R"(","Power":"[12,15,20]","IdlePower":"3","IdleTemp":")" + idleTemp +
           R"(","TipTemperature":")" + samples +
           R"(","TemperatureUnit":"C","JointCount":"41","SerialNumber":"00012345",)"
           R"("LotCode":"00000777","SolderingStatus":"false","SolderEvent":"3",)"
           R"("SystemError":"ON"})";
  }
};

// Only an exact "A" or "B" picks a port. Other texts, lowercase "a" included, give NONE for idle
// temperature and samples, while TipInUse itself is written as it stands.
TEST_F(MessageAssemblyTest, PortChoiceByTipInUse) {
  struct Case {
    const char* tipInUse;
    const char* idleTemp;
    const char* samples;
  } cases[] = {{"A", "180", "[350,352,355]"},
               {"B", "190", "[0650,0660]"},
               {"NONE", "NONE", "NONE"},
               {"a", "NONE", "NONE"},
               {"", "NONE", "NONE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tipInUse);
    log.clear();
    // Without this the second case would still find the first case's message in the slot.
    s().sendDataToServer = kEmpty;
    msg().TipInUse = c.tipInUse;
    createMessageJSON();
    EXPECT_EQ(s().sendDataToServer, expected(c.tipInUse, c.idleTemp, c.samples));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Writing message"});
    EXPECT_EQ(runtime().messagePad.size(), 0u);
  }
}

// The waiting message wins and the new one is not queued elsewhere. The log line appears even so,
// so it does not prove that a message was stored.
TEST_F(MessageAssemblyTest, OccupiedSlotDropsTheNewMessage) {
  s().sendDataToServer = "{\"older\":\"joint\"}";
  createMessageJSON();
  EXPECT_EQ(s().sendDataToServer, "{\"older\":\"joint\"}");
  EXPECT_EQ(runtime().messagePad.size(), 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Writing message"});
}

TEST_F(MessageAssemblyTest, OddBytesAreEscapedOrReplaced) {
  msg().TipInUse = "A";
  // Quote, backslash, control bytes, a valid two-byte character, a lone
  // invalid byte, and a truncated three-byte sequence followed by "A": each
  // byte outside valid UTF-8 becomes its own U+FFFD.
  msg().Cartridge = std::string("a\"b\\c\n\t\x01\x7f\xC3\xA9\xFF\xE2\x82" "A");
  createMessageJSON();
  const std::string& slot = s().sendDataToServer;
  EXPECT_NE(slot.find(R"("Cartridge":"a\"b\\c\n\t\u0001)"
                      "\x7f\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                      R"(A","TipInUse":"A")"),
            std::string::npos)
      << slot;
  // The event writer reads it back with a standard JSON reader.
  auto back = nlohmann::json::parse(slot);
  // The literal is split before "A" because a hex escape would otherwise take that letter as
  // another digit.
  EXPECT_EQ(back["Cartridge"], "a\"b\\c\n\t\x01\x7f\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "A");
  EXPECT_EQ(back.size(), 13u);
}

// The separator stands between samples, so two empty ones still give one comma.
TEST(ListText, BracketedWithoutBlanks) {
  struct Case {
    SampleList samples;
    const char* text;
  } cases[] = {
      {{}, "[]"},
      {{"350", "352", "355"}, "[350,352,355]"},
      {{"3 5", "7"}, "[3,5,7]"},          // blanks inside elements split them
      {{"7\t"}, "[7,]"},                 // a trailing blank leaves its comma
      {{"", ""}, "[,]"},
      {{"[1", "2]"}, "[1,2]"},            // brackets at the ends are dropped
      {{"-1", "[x]y"}, "[-1,[x]y]"},
  };
  for (const auto& c : cases) EXPECT_EQ(listText(c.samples), c.text);
}

}  // namespace
}  // namespace qx::test
