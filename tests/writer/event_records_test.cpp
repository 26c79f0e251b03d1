// Event records against a real jongodb: the stored documents, the console
// lines of each cycle, and what a failed or impossible insert leaves behind.
#include <string>
#include <vector>

#include "writer/writers.h"
#include "support/database_fixture.h"

namespace qx::test {
namespace {

using Lines = std::vector<std::string>;

// A complete joint message in which even the numbers are strings, so the tests can see the
// conversions: "00012345" is stored as 12345, "NONE" as idle temperature 0 and event "51" as "TE".
// IdlePower, SolderingStatus and SystemError have no field of their own in the stored document.
const char* kJointMessage =
    R"({"Cartridge":"C245-906","TipInUse":"A","Power":"[12,15,20]","IdlePower":"3",)"
    R"("IdleTemp":"NONE","TipTemperature":"[350,352,355]","TemperatureUnit":"C",)"
    R"("JointCount":"17","SerialNumber":"00012345","LotCode":"4711",)"
    R"("SolderingStatus":"false","SolderEvent":"51","SystemError":"NONE"})";

// Adds access to the one-message slot that writeDB() consumes. Both helpers take stateLock(), a
// plain mutex, so a test must not hold it when it calls them.
class EventRecords : public PublishingTest {
 protected:
  void putInSlot(const std::string& msg) {
    std::lock_guard<std::mutex> lk(stateLock());
    state().sendDataToServer = msg;
  }
  std::string slot() {
    std::lock_guard<std::mutex> lk(stateLock());
    return state().sendDataToServer;
  }
};

// Follows one message from slot to document. The message supplies the joint's fields, while the
// board number comes from the shared state and the addresses from the box, so the expected text
// mixes all three sources.
TEST_F(EventRecords, JointIsStoredInDeclaredOrderWithTypesAndPrintedId) {
  {
    // The inner scope releases the lock before putInSlot() takes it again; without it the test
    // would deadlock.
    std::lock_guard<std::mutex> lk(stateLock());
    state().unitArrivedId = "PCB-0042";
  }
  putInSlot(kJointMessage);
  writeDB();

  std::vector<std::string> ids;
  // The generated ids differ from run to run, so the lines are compared with <id> in their place
  // and the real ids are collected for the check against the database.
  EXPECT_EQ(linesWithIds(&ids),
            (Lines{"MongoAddr " + uri(), "New Client created", "Connect to Send Data",
                   std::string("itemWrite = {PCB-0042 ") + kStampPrinted +
                       " [12,15,20] [350,352,355] C 12345 00:1a:2b:3c:4d:5e A TE 192.168.1.20 "
                       "C245-906 17 4711 0}",
                   "Opened database collection", "ObjectID(<id>)", "Writing into collection"}));
  auto docs = stored("qxdata");
  ASSERT_EQ(docs.size(), 1u);
  // The key list pins the field order, and the text comparison below pins values and types, such
  // as 12345 without quotes.
  EXPECT_EQ(docs[0].keys, itemKeys());
  EXPECT_EQ(withoutId(docs[0]),
            std::string(R"({ "pcbno" : "PCB-0042", "timestamp" : )") + kStampJson +
                R"(, "power" : "[12,15,20]", "tiptemperature" : "[350,352,355]", )"
                R"("temperatureunit" : "C", "serialnumber" : 12345, "macaddress" : "00:1a:2b:3c:4d:5e", )"
                R"("tipinuse" : "A", "solderevent" : "TE", "ipaddress" : "192.168.1.20", )"
                R"("cartridge" : "C245-906", "jointcount" : 17, "lotcode" : 4711, "idletemp" : 0 })");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], storedId(docs[0]));
  // "EMPTY" marks the slot as free for the next message.
  EXPECT_EQ(slot(), "EMPTY");
  EXPECT_TRUE(stored("sysdata").empty());
}

TEST_F(EventRecords, EmptySlotDoesNothing) {
  // A held expiry serves as a probe: restarting a heartbeat timer drops it, so one that is still
  // held after the call shows that the timer was left alone.
  holdHeartbeatExpiries();
  writeDB();
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(stored("qxdata").empty());
  EXPECT_TRUE(runtime().timerHeartbeatForOn.expiryHeld());  // nothing restarted
}

// The JSON breaks off after its first key. Text fields then become "" and numbers 0, while the MAC
// and IP addresses are still filled because they do not come from the message; the board number is
// "NONE" as no unit was set.
TEST_F(EventRecords, MessageThatDoesNotDecodeStillStoresARecordOfEmptyFields) {
  putInSlot("{\"Cartridge\":");
  writeDB();
  auto docs = stored("qxdata");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(withoutId(docs[0]),
            std::string(R"({ "pcbno" : "NONE", "timestamp" : )") + kStampJson +
                R"(, "power" : "", "tiptemperature" : "", "temperatureunit" : "", )"
                R"("serialnumber" : 0, "macaddress" : "00:1a:2b:3c:4d:5e", "tipinuse" : "", )"
                R"("solderevent" : "", "ipaddress" : "192.168.1.20", "cartridge" : "", )"
                R"("jointcount" : 0, "lotcode" : 0, "idletemp" : 0 })");
}

// Nothing listens on the chosen port, so the client is created normally and the error appears at
// the insert. The sixth line is that error, in the place where the id and "Writing into
// collection" would follow.
TEST_F(EventRecords, FailedInsertPrintsErrorNoIdRestartsTimersAndFreesSlot) {
  const std::string addr = "mongodb://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/";
  setAddress(addr);
  putInSlot(kJointMessage);
  holdHeartbeatExpiries();
  writeDB();

  Lines lines = log.lines();
  ASSERT_EQ(lines.size(), 6u) << log.text();
  EXPECT_EQ(lines[0], "MongoAddr " + addr);
  EXPECT_EQ(lines[1], "New Client created");
  EXPECT_EQ(lines[2], "Connect to Send Data");
  // rfind from position 0 can match only at the start, so this is a starts-with test; the rest of
  // the line holds a varying time stamp.
  EXPECT_EQ(lines[3].rfind("itemWrite = {NONE ", 0), 0u);
  EXPECT_EQ(lines[4], "Opened database collection");
  EXPECT_NE(lines[5].find("No suitable servers found"), std::string::npos) << lines[5];
  // A failed insert still runs the closing steps: both timers are restarted and the message is
  // given up, not kept for another try.
  EXPECT_FALSE(runtime().timerHeartbeatForOn.expiryHeld());
  EXPECT_FALSE(runtime().timerHeartbeatForOff.expiryHeld());
  EXPECT_EQ(slot(), "EMPTY");
}

// Here the address itself cannot be parsed, so the error comes while the client is being made,
// ahead of "New Client created". The run still goes on to the end, and no second error follows the
// opened collection.
TEST_F(EventRecords, MalformedConnectionStringPrintsDriverErrorBeforeNewClient) {
  setAddress("mongodb://user:secret@");
  putInSlot(kJointMessage);
  holdHeartbeatExpiries();
  writeDB();

  Lines lines = log.lines();
  ASSERT_EQ(lines.size(), 6u) << log.text();
  EXPECT_EQ(lines[0], "MongoAddr mongodb://user:*****@");
  EXPECT_EQ(lines[1], "Invalid host string in URI");
  EXPECT_EQ(lines[2], "New Client created");
  EXPECT_EQ(lines[3], "Connect to Send Data");
  EXPECT_EQ(lines[4].rfind("itemWrite = {", 0), 0u);
  EXPECT_EQ(lines[5], "Opened database collection");
  // Searches the whole log, so the password may not show up in the driver's error line either.
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
  EXPECT_FALSE(runtime().timerHeartbeatForOn.expiryHeld());
  EXPECT_FALSE(runtime().timerHeartbeatForOff.expiryHeld());
  EXPECT_EQ(slot(), "EMPTY");
}

// Each flag spares the timer of its own kind and lets the other restart. For {true, false} the On
// timer keeps its held expiry and the Off timer loses it, so the expected value is the flag
// itself.
TEST_F(EventRecords, HeartbeatFlagsKeepTheirOwnTimer) {
  struct Case {
    bool onFromHeartbeat, offFromHeartbeat;
  } cases[] = {{true, false}, {false, true}};
  for (const auto& c : cases) {
    {
      // Both flags are set in each pass, so the second does not depend on what the first left
      // behind.
      std::lock_guard<std::mutex> lk(stateLock());
      state().writeOnMsgFromHeartbeat = c.onFromHeartbeat;
      state().writeOffMsgFromHeartbeat = c.offFromHeartbeat;
    }
    putInSlot(kJointMessage);
    holdHeartbeatExpiries();
    writeDB();
    EXPECT_EQ(runtime().timerHeartbeatForOn.expiryHeld(), c.onFromHeartbeat);
    EXPECT_EQ(runtime().timerHeartbeatForOff.expiryHeld(), c.offFromHeartbeat);
  }
}

// One call turns the A and B halves of the state into two documents with event "PS". Port B is
// given the awkward values: no serial number, a byte that is not UTF-8, a lot code too large for
// 32 bits and a negative temperature.
TEST_F(EventRecords, DualPacketStoresOneDocumentPerPortAndPrintsPortBId) {
  {
    std::lock_guard<std::mutex> lk(stateLock());
    StationState& s = state();
    s.unitArrivedId = "PCB-7";
    s.idlePower = "3";
    s.tipTempA = "350";
    s.tipTempB = "NONE";
    s.temperatureUnitA = "C";
    s.temperatureUnitB = "F";
    s.serialNumberA = "00012345";
    s.serialNumberB = "NONE";
    s.tipInUseA = "A";
    s.tipInUseB = "B";
    s.cartridgeA = "C245-906";
    // The literal is split because "\xFF210" would be read as one long hex escape. The console
    // shows the byte as it came, while the document holds the replacement character EF BF BD.
    s.cartridgeB = "C\xFF" "210";  // a stray byte from the line
    s.jointCountA = "9";
    s.jointCountB = "2";
    s.lotCodeA = "4711";
    // Above the 32-bit maximum, so it is stored as 2147483647 rather than wrapped.
    s.lotCodeB = "99999999999";
    s.idleTempA = "300";
    s.idleTempB = "-20";
    s.sendDataToServer = kJointMessage;  // discarded by the packet
  }
  writeDualPacket();

  std::vector<std::string> ids;
  Lines lines = linesWithIds(&ids);
  // Three opening lines, two items, two opened collections, then one id and one closing line: 3 +
  // 2 + 2 + 2 = 9.
  ASSERT_EQ(lines.size(), 9u) << log.text();
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3),
            (Lines{"MongoAddr " + uri(), "New Client created", "Connect to Send Data"}));
  EXPECT_EQ(lines[3], std::string("itemWrite = {PCB-7 ") + kStampPrinted +
                          " [3] [350] C 12345 00:1a:2b:3c:4d:5e A PS 192.168.1.20 C245-906 9 4711 300}");
  EXPECT_EQ(lines[4], std::string("itemWrite = {PCB-7 ") + kStampPrinted +
                          " [3] [NONE] F 0 00:1a:2b:3c:4d:5e B PS 192.168.1.20 C\xFF" "210 2 2147483647 -20}");
  EXPECT_EQ(Lines(lines.begin() + 5, lines.end()),
            (Lines{"Opened database collection", "Opened database collection", "ObjectID(<id>)",
                   "Writing into collection"}));

  auto docs = stored("qxdata");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].keys, itemKeys());
  EXPECT_EQ(docs[1].keys, itemKeys());
  EXPECT_EQ(withoutId(docs[0]),
            std::string(R"({ "pcbno" : "PCB-7", "timestamp" : )") + kStampJson +
                R"(, "power" : "[3]", "tiptemperature" : "[350]", "temperatureunit" : "C", )"
                R"("serialnumber" : 12345, "macaddress" : "00:1a:2b:3c:4d:5e", "tipinuse" : "A", )"
                R"("solderevent" : "PS", "ipaddress" : "192.168.1.20", "cartridge" : "C245-906", )"
                R"("jointcount" : 9, "lotcode" : 4711, "idletemp" : 300 })");
  EXPECT_EQ(withoutId(docs[1]),
            std::string(R"({ "pcbno" : "PCB-7", "timestamp" : )") + kStampJson +
                R"(, "power" : "[3]", "tiptemperature" : "[NONE]", "temperatureunit" : "F", )"
                R"("serialnumber" : 0, "macaddress" : "00:1a:2b:3c:4d:5e", "tipinuse" : "B", )"
                R"("solderevent" : "PS", "ipaddress" : "192.168.1.20", "cartridge" : "C)"
                "\xEF\xBF\xBD"
                R"(210", "jointcount" : 2, "lotcode" : 2147483647, "idletemp" : -20 })");
  ASSERT_EQ(ids.size(), 1u);
  // The single printed id belongs to the second document, port B; port A's id is not shown.
  EXPECT_EQ(ids[0], storedId(docs[1]));
  std::lock_guard<std::mutex> lk(stateLock());
  // The waiting joint message was dropped: the slot is free, and the two documents above are both
  // packet records.
  EXPECT_EQ(state().sendDataToServer, "EMPTY");
}

// With no station data set, the text fields read "NONE" (bracketed for power and tip temperature),
// the unit is empty and the numbers are 0. Both documents must show the same pieces, so one loop
// checks them.
TEST_F(EventRecords, DualPacketFromStartUpDefaults) {
  writeDualPacket();
  auto docs = stored("qxdata");
  ASSERT_EQ(docs.size(), 2u);
  for (const auto& d : docs) {
    EXPECT_NE(withoutId(d).find(R"("power" : "[NONE]", "tiptemperature" : "[NONE]", )"
                                R"("temperatureunit" : "", "serialnumber" : 0)"),
              std::string::npos)
        << d.relaxedJson;
    EXPECT_NE(withoutId(d).find(R"("tipinuse" : "NONE", "solderevent" : "PS")"), std::string::npos);
    EXPECT_NE(withoutId(d).find(R"("cartridge" : "NONE", "jointcount" : 0, "lotcode" : 0, "idletemp" : 0 })"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace qx::test
