// The record rules every writer shares: text to integer, the time stamp, the
// print form, the masked connection string, the UTF-8 repair and the slot
// message, as tables.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "record/record_print.h"
#include "record/record_time.h"
#include "record/slot_message.h"
#include "record/text_to_int.h"
#include "mongo/uri_mask.h"
#include "record/utf8_repair.h"
#include "state/station_state.h"

namespace qx {
namespace {

using namespace std::chrono;

TEST(TextToInt, Table) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {
      {"0", 0},
      {"00012345", 12345},
      {"+17", 17},
      {"-17", -17},
      {"-0", 0},
      {"2147483647", 2147483647},
      {"2147483648", std::numeric_limits<int32_t>::max()},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"-2147483649", std::numeric_limits<int32_t>::min()},
      {"99999999999999999999999999", std::numeric_limits<int32_t>::max()},
      {"-99999999999999999999999999", std::numeric_limits<int32_t>::min()},
      {"", 0},
      {"NONE", 0},
      {"+", 0},
      {"-", 0},
      {"12 ", 0},
      {" 12", 0},
      {"1.5", 0},
      {"12a", 0},
      {"+-1", 0},
      {"0x10", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(textToInt32(c.text), c.want) << '"' << c.text << '"';
}

sys_time<milliseconds> utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

TEST(RecordTime, StampAndPrintForm) {
  struct Case {
    sys_time<milliseconds> clock;
    int32_t offset;
    const char* printed;
  } cases[] = {
      {utc(2020, 12, 14, 8, 0, 0, 700), 19800, "2020-12-14 13:30:00 +0000 UTC"},
      {utc(2020, 12, 14, 20, 0, 0, 900), 19800, "2020-12-15 01:30:00 +0000 UTC"},  // rolls over
      {utc(2021, 1, 1, 3, 0, 0), -18000, "2020-12-31 22:00:00 +0000 UTC"},         // rolls back a year
      {utc(2024, 2, 28, 23, 59, 59, 999), 3600, "2024-02-29 00:59:59 +0000 UTC"},  // leap day
      {utc(2020, 12, 14, 13, 30, 0), 0, "2020-12-14 13:30:00 +0000 UTC"},
      {utc(1970, 1, 1, 0, 0, 0, 500), -1, "1969-12-31 23:59:59 +0000 UTC"},
  };
  for (const auto& c : cases) {
    RecordTime t = recordTimeFrom(time_point_cast<system_clock::duration>(c.clock), c.offset);
    EXPECT_EQ(formatRecordTime(t), c.printed);
    EXPECT_EQ(toBsonMillis(t) % 1000, 0);
  }
  RecordTime t = recordTimeFrom(time_point_cast<system_clock::duration>(utc(2020, 12, 14, 8, 0, 0, 700)), 19800);
  EXPECT_EQ(toBsonMillis(t), 1607952600000);  // 2020-12-14T13:30:00Z
}

TEST(RecordTime, StampReadsClockSeamAndLoca) {
  resetStationStateForTest();
  setRecordClock([] { return time_point_cast<system_clock::duration>(utc(2020, 12, 14, 8, 0, 0, 700)); });
  EXPECT_EQ(formatRecordTime(recordTimeStamp()), "2020-12-14 08:00:00 +0000 UTC");  // no zone yet
  state().loca = FixedZone{"UTC+5.5", 19800};
  EXPECT_EQ(formatRecordTime(recordTimeStamp()), "2020-12-14 13:30:00 +0000 UTC");
  setRecordClock(nullptr);
  resetStationStateForTest();
}

TEST(RecordPrint, Table) {
  RecordTime t = recordTimeFrom(time_point_cast<system_clock::duration>(utc(2020, 12, 14, 13, 30, 0)), 0);
  Item item;
  item.PCBNo = "NONE";
  item.TimeStamp = t;
  item.Power = "[12,15,20]";
  item.TipTemperature = "[350,352]";
  item.TemperatureUnit = "";  // an empty text leaves two blanks
  item.SerialNumber = 12345;
  item.MACAddress = "00:1a:2b:3c:4d:5e";
  item.TipInUse = "A";
  item.SolderEvent = "PS";
  item.IPAddress = "192.168.1.20";
  item.Cartridge = "C245-906";
  item.JointCount = 7;
  item.LotCode = -3;
  item.IdleTemp = 0;
  EXPECT_EQ(printForm(fieldsOf(item)),
            "{NONE 2020-12-14 13:30:00 +0000 UTC [12,15,20] [350,352]  12345 "
            "00:1a:2b:3c:4d:5e A PS 192.168.1.20 C245-906 7 -3 0}");

  SysStat st;
  st.TimeStamp = t;
  st.IPAddress = "";
  st.MACAddress = "";
  st.Status = "OFF";
  st.CartridgeA = "NONE";
  st.CartridgeB = "NONE";
  EXPECT_EQ(printForm(fieldsOf(st)), "{2020-12-14 13:30:00 +0000 UTC   OFF NONE 0 0 NONE 0 0}");
}

TEST(ConnectionStringMask, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"mongodb://127.0.0.1:27017", "mongodb://127.0.0.1:27017"},
      {"mongodb://user:secret@db.plant:27017/?authSource=admin",
       "mongodb://user:*****@db.plant:27017/?authSource=admin"},
      {"mongodb://user:p%40ss%3Aw@h1:1,h2:2/logdata", "mongodb://user:*****@h1:1,h2:2/logdata"},
      {"mongodb://user@host/", "mongodb://user@host/"},  // no password
      {"mongodb://user:@host/", "mongodb://user:@host/"},  // empty password
      {"mongodb+srv://u:pw@cluster.example.net/", "mongodb+srv://u:*****@cluster.example.net/"},
      // Strings the driver refuses can still carry a password; hide it.
      {"mongodb://user:secret@", "mongodb://user:*****@"},
      {"mongodb://user:se@cret@host/", "mongodb://user:*****@host/"},
      {"mongodb://user:se/cret@host", "mongodb://user:*****@host"},
      {"", ""},
      {"not a uri", "not a uri"},
      // The pass phrase of the TLS key file, under either name, any case.
      {"mongodb://h/?tls=true&tlsCertificateKeyFile=/k.pem&tlsCertificateKeyFilePassword=kf%26pw",
       "mongodb://h/?tls=true&tlsCertificateKeyFile=/k.pem&tlsCertificateKeyFilePassword=*****"},
      // The driver splits options at '&' only: ";tls=true" is part of the
      // pass phrase, and hidden with it.
      {"mongodb://u:pw@h/?SSLCLIENTCERTIFICATEKEYPASSWORD=a@b;tls=true",
       "mongodb://u:*****@h/?SSLCLIENTCERTIFICATEKEYPASSWORD=*****"},
      {"mongodb://h/?tlsCertificateKeyFilePassword=", "mongodb://h/?tlsCertificateKeyFilePassword="},
      // With no '/', the driver takes everything up to the last '@' as the
      // user information: all of it is hidden, the host "y" shows.
      {"mongodb://u:pw@h?tlsCertificateKeyFilePassword=x@y", "mongodb://u:*****@y"},
      // Every value of the mechanism's properties, its name kept; one
      // without a name, which the driver takes, is hidden whole.
      {"mongodb://h/?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:t%3Dk",
       "mongodb://h/?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:*****"},
      {"mongodb://h/?authMechanismProperties=Tk3secret",
       "mongodb://h/?authMechanismProperties=*****"},
      {"mongodb://u:pw@h/?authmechanismproperties=Tk3secret&appname=gw",
       "mongodb://u:*****@h/?authmechanismproperties=*****&appname=gw"},
      {"mongodb://h/?authMechanismProperties=SERVICE_NAME:svc,CANONICALIZE_HOST_NAME:true",
       "mongodb://h/?authMechanismProperties=SERVICE_NAME:*****,CANONICALIZE_HOST_NAME:*****"},
      {"mongodb://h/?authMechanismProperties=Tk3secret,SERVICE_NAME:svc,Tk4",
       "mongodb://h/?authMechanismProperties=*****,SERVICE_NAME:*****,*****"},
      // The driver reads a value with a ':' of its own up to the option's end.
      {"mongodb://h/?authMechanismProperties=A:x:y,B:z",
       "mongodb://h/?authMechanismProperties=A:*****"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskConnectionString(c.in), c.out) << c.in;
}

TEST(Utf8Repair, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"P01:350", "P01:350"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},                        // valid two-byte
      {"\xF0\x9F\x94\xA5", "\xF0\x9F\x94\xA5"},              // valid four-byte
      {std::string("a\0b", 3), std::string("a\0b", 3)},      // NUL is valid UTF-8
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                     // stray byte
      {"\xC3", "\xEF\xBF\xBD"},                               // cut at the end
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},                   // one U+FFFD per maximal subpart
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(toValidUtf8(c.in), c.out);
}

TEST(SlotMessage, DecodesIntoEmptyMessageAndMapsEventCodes) {
  QXMessage m = decodeSlotMessage(
      R"({"Cartridge":"C245-906","TipInUse":"A","Power":"[1,2]","SerialNumber":"00012345",)"
      R"("SolderEvent":"51","SystemError":"a\"b\u00e9"})");
  EXPECT_EQ(m.Cartridge, "C245-906");
  EXPECT_EQ(m.Power, "[1,2]");
  EXPECT_EQ(m.SerialNumber, "00012345");
  EXPECT_EQ(m.SystemError, "a\"b\xC3\xA9");
  EXPECT_EQ(m.IdleTemp, "");  // not carried: empty, not the start value
  EXPECT_EQ(m.TemperatureUnit, "");

  QXMessage bad = decodeSlotMessage("{not json");
  QXMessage empty = decodeSlotMessage("{}");
  EXPECT_EQ(bad, empty);
  EXPECT_EQ(empty.Cartridge, "");
  EXPECT_EQ(empty.TipInUse, "");

  struct Case {
    const char* code;
    const char* text;
  } codes[] = {{"3", "PS"}, {"5", "AB"}, {"51", "TE"}, {"52", "TO"},
               {"7", ""},   {"", ""},    {"511", ""},  {"5 ", ""}};
  for (const auto& c : codes) EXPECT_EQ(solderEventText(c.code), c.text) << c.code;
}

}  // namespace
}  // namespace qx
