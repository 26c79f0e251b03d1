// System records against a real jongodb: the documents, the console lines,
// the record limit of five per box, the port gate and the flags each writer
// leaves.
#include <string>
#include <vector>

#include <condition_variable>
#include <functional>
#include <memory>

#include "decoding/identity_handlers.h"
#include "writer/writer_queue.h"
#include "writer/writers.h"
#include "support/database_fixture.h"

namespace qx::test {
namespace {

using Lines = std::vector<std::string>;

// The three flags the system writers read and leave, taken as one value so that a test can compare
// all of them at once. The defaulted == is what EXPECT_EQ uses.
struct Flags {
  bool onPacketSent, offPacketSent, psuOffFlag;
  bool operator==(const Flags&) const = default;
};

// The identity of both ports in the order cartridge, serial number, lot code, A before B. Tests
// fill it with positional braces, so the order of the members matters.
struct Ports {
  std::string cartridgeA, serialNumberA, lotCodeA, cartridgeB, serialNumberB, lotCodeB;
  bool operator==(const Ports&) const = default;
};

// gtest finds PrintTo through the argument's namespace and then prints named values on a failure
// instead of raw bytes.
void PrintTo(const Flags& f, std::ostream* os) {
  *os << "{on=" << f.onPacketSent << " off=" << f.offPacketSent << " psuOff=" << f.psuOffFlag << "}";
}
void PrintTo(const Ports& p, std::ostream* os) {
  *os << "{" << p.cartridgeA << " " << p.serialNumberA << " " << p.lotCodeA << " | " << p.cartridgeB
      << " " << p.serialNumberB << " " << p.lotCodeB << "}";
}

// A reset writes "0" to serial number and lot code, not "NONE". Ports that hold "NONE" there can
// therefore be told apart from ports that were reset.
const Ports kResetPorts{"NONE", "0", "0", "NONE", "0", "0"};

// Each state helper takes stateLock() for its whole copy, so a reader gets values that belong
// together. A test must not hold the lock while calling one.
class SystemRecords : public PublishingTest {
 protected:
  void setPorts(const Ports& p) {
    std::lock_guard<std::mutex> lk(stateLock());
    state().cartridgeA = p.cartridgeA;
    state().serialNumberA = p.serialNumberA;
    state().lotCodeA = p.lotCodeA;
    state().cartridgeB = p.cartridgeB;
    state().serialNumberB = p.serialNumberB;
    state().lotCodeB = p.lotCodeB;
  }
  Ports ports() {
    std::lock_guard<std::mutex> lk(stateLock());
    const StationState& s = state();
    return {s.cartridgeA, s.serialNumberA, s.lotCodeA, s.cartridgeB, s.serialNumberB, s.lotCodeB};
  }
  void setFlags(const Flags& f) {
    std::lock_guard<std::mutex> lk(stateLock());
    state().onPacketSent = f.onPacketSent;
    state().offPacketSent = f.offPacketSent;
    state().psuOffFlag = f.psuOffFlag;
  }
  Flags flags() {
    std::lock_guard<std::mutex> lk(stateLock());
    return {state().onPacketSent, state().offPacketSent, state().psuOffFlag};
  }
  void setRawP29(const std::string& v) {
    std::lock_guard<std::mutex> lk(stateLock());
    state().rawP29Value = v;
  }
  // `n` records of `mac` already in "sysdata".
  void seed(int n, const std::string& mac) {
    // Inserted straight into the collection, so the limit of five does not apply and seven records
    // can be planted for one box.
    std::vector<std::string> docs(n, R"({"macaddress":")" + mac + R"(","status":"ON"})");
    insertJson(uri(), "logdata", "sysdata", docs);
  }
  // The five lines that a writer prints while it counts the box's records. The caller's text ends
  // in a space and another is added here, so two spaces stand before the MAC address.
  Lines countLines(const char* writerLine, int64_t count) {
    return {std::string(writerLine) + " " + kMac,
            std::string("getSysdataRecordCount() with macaddress:  ") + kMac,
            "New Client created", "Opened database collection",
            std::string("count of documents containing macval:  ") + kMac + " :   " +
                std::to_string(count)};
  }
};

// The raw status "0100000000" reads as "ON,OPEN". Port A is complete and lets the record through;
// port B has no cartridge, so its 777 and 888 are stored as 0 and 0. The open status then asks for
// both ports to be reset.
TEST_F(SystemRecords, StatusChangeWithOpenStatusLinesDocumentAndPortReset) {
  setPorts({"C245-906", "00012345", "4711", "NONE", "777", "888"});  // port B not complete
  setRawP29("0100000000");
  writeP29();

  std::vector<std::string> ids;
  // No records exist yet, so the count is 0 and the writer goes on to connect.
  Lines want = countLines("writeP29:  First, get count of docs containing macaddr: ", 0);
  Lines rest = {"MongoAddr " + uri(), "New Client created", "Connect to Send P29",
                std::string("itemWrite = {") + kStampPrinted +
                    " 192.168.1.20 00:1a:2b:3c:4d:5e ON,OPEN C245-906 12345 4711 NONE 0 0}",
                "Opened database collection", "ObjectID(<id>)", "Writing into collection",
                "Yes, contains open"};
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(linesWithIds(&ids), want);

  auto docs = stored("sysdata");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].keys, sysStatKeys());
  EXPECT_EQ(withoutId(docs[0]),
            std::string(R"({ "timestamp" : )") + kStampJson +
                R"(, "ipaddress" : "192.168.1.20", "macaddress" : "00:1a:2b:3c:4d:5e", )"
                R"("status" : "ON,OPEN", "cartridgea" : "C245-906", "serialnumbera" : 12345, )"
                R"("lotcodea" : 4711, "cartridgeb" : "NONE", "serialnumberb" : 0, "lotcodeb" : 0 })");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], storedId(docs[0]));
  // The document above still has port A's values, so the reset came after the record was built.
  EXPECT_EQ(ports(), kResetPorts);
  std::lock_guard<std::mutex> lk(stateLock());
  EXPECT_EQ(state().systemStatusP29, "ON,OPEN");
}

// Port A has a cartridge and a lot code, but its serial number "0" makes it incomplete, and port B
// is empty. With no complete port the writer stops after connecting: no item line, no document, no
// reset.
TEST_F(SystemRecords, StatusChangeWithoutCompletePortWritesNothingAndResetsNothing) {
  const Ports held{"C245-906", "0", "4711", "NONE", "NONE", "NONE"};
  setPorts(held);
  setRawP29("0100000000");
  {
    std::lock_guard<std::mutex> lk(stateLock());
    // A marker that no status produces, so an unwanted update of the field would show below.
    state().systemStatusP29 = "before";
  }
  holdHeartbeatExpiries();
  writeP29();

  Lines want = countLines("writeP29:  First, get count of docs containing macaddr: ", 0);
  Lines rest = {"MongoAddr " + uri(), "New Client created", "Connect to Send P29"};
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(log.lines(), want);
  EXPECT_TRUE(stored("sysdata").empty());
  EXPECT_EQ(ports(), held);
  EXPECT_TRUE(runtime().timerHeartbeatForOn.expiryHeld());
  std::lock_guard<std::mutex> lk(stateLock());
  EXPECT_EQ(state().systemStatusP29, "before");
}

// Runs the two writers in turn on the same ports. The first sets onPacketSent and clears
// psuOffFlag, the second sets offPacketSent and psuOffFlag; each starts from flags that make its
// own changes visible.
TEST_F(SystemRecords, SystemOnAndOffDocumentsAndFlags) {
  setPorts({"C245-906", "00012345", "4711", "NONE", "0", "NONE"});
  setRawP29("1000000000");
  setFlags({false, true, true});
  holdHeartbeatExpiries();
  writeSystemOnMsg();
  EXPECT_EQ(flags(), (Flags{true, true, false}));
  EXPECT_FALSE(runtime().timerHeartbeatForOn.expiryHeld());
  EXPECT_FALSE(runtime().timerHeartbeatForOff.expiryHeld());
  Lines lines = linesWithIds();
  ASSERT_GE(lines.size(), 9u);
  // The first five lines are the count, which another test checks in full.
  EXPECT_EQ(Lines(lines.begin() + 5, lines.end()),
            (Lines{"MongoAddr " + uri(), "New Client created", "Connect to send System On Message",
                   std::string("itemWrite = {") + kStampPrinted +
                       " 192.168.1.20 00:1a:2b:3c:4d:5e SLEEP C245-906 12345 4711 NONE 0 0}",
                   "Opened database collection", "ObjectID(<id>)", "Writing into collection"}));

  log.clear();
  // offPacketSent must be false here, or the off writer would skip the database.
  setFlags({true, false, false});
  writeSystemOffMsg();
  EXPECT_EQ(flags(), (Flags{true, true, true}));
  EXPECT_EQ(ports(), kResetPorts);
  lines = linesWithIds();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], std::string("writeSystemOffMsg:  First, get count of docs containing macaddr:  ") + kMac);
  // The count is 1 because the system-on record is already stored.
  EXPECT_EQ(lines[4], std::string("count of documents containing macval:  ") + kMac + " :   1");

  auto docs = stored("sysdata");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].keys, sysStatKeys());
  EXPECT_EQ(docs[1].keys, sysStatKeys());
  // The system-on record carries the held values, incomplete port B included.
  EXPECT_NE(docs[0].relaxedJson.find(R"("status" : "SLEEP", "cartridgea" : "C245-906", "serialnumbera" : 12345, )"
                                     R"("lotcodea" : 4711, "cartridgeb" : "NONE", "serialnumberb" : 0, "lotcodeb" : 0 })"),
            std::string::npos)
      << docs[0].relaxedJson;
  // The system-off record is built before the ports are reset.
  EXPECT_NE(docs[1].relaxedJson.find(R"("status" : "OFF", "cartridgea" : "C245-906", "serialnumbera" : 12345, )"),
            std::string::npos)
      << docs[1].relaxedJson;
}

// With both packets marked as sent, neither writer connects, logs or restarts a timer. The closing
// steps run all the same: the off writer sets psuOffFlag and resets the ports, the on writer
// clears psuOffFlag again.
TEST_F(SystemRecords, EntryTestsSkipTheDatabaseButRunClosingSteps) {
  setPorts({"C245-906", "1", "2", "C210", "3", "4"});
  setFlags({true, true, false});
  holdHeartbeatExpiries();
  writeSystemOffMsg();
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(flags(), (Flags{true, true, true}));
  EXPECT_EQ(ports(), kResetPorts);

  writeSystemOnMsg();
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(flags(), (Flags{true, true, false}));
  EXPECT_TRUE(stored("sysdata").empty());
  EXPECT_TRUE(runtime().timerHeartbeatForOn.expiryHeld());
  EXPECT_TRUE(runtime().timerHeartbeatForOff.expiryHeld());
}

// Starts with 7 + 4 = 11 records, of which 4 belong to this box. The first write is allowed and
// brings the total to 12 and the box's count to 5; from then on the total must not change.
TEST_F(SystemRecords, RecordLimitOfFivePerBox) {
  seed(7, "aa:bb:cc:dd:ee:ff");  // another box's records do not count
  seed(4, kMac);
  writeSystemOnMsg();
  EXPECT_EQ(stored("sysdata").size(), 12u);
  EXPECT_EQ(flags(), (Flags{true, false, false}));

  // Now 5: every writer stops at its limit line.
  const Ports held{"C245-906", "1", "2", "NONE", "0", "0"};
  // Port A is complete, so writeP29() is stopped by the limit and not by the port gate.
  setPorts(held);
  // At the limit the on and off writers still mark their packet as sent but leave psuOffFlag
  // alone: it stays true for the on writer, which clears it after a stored record, and false for
  // the off writer, which would set it. writeP29() changes none of the three.
  struct Case {
    void (*writer)();
    Flags before, after;
    const char* countLine;
    const char* limitLine;
  } cases[] = {
      {&writeSystemOnMsg, {false, false, true}, {true, false, true},
       "writeSystemOnMsg: First, get count of docs containing macaddr: ",
       "not sending writeSystemOnMsg, sysdataRecordCount ( >= 5):  5"},
      {&writeSystemOffMsg, {false, false, false}, {false, true, false},
       "writeSystemOffMsg:  First, get count of docs containing macaddr: ",
       "not sending writeSystemOffMsg, sysdataRecordCount ( >= 5):  5"},
      {&writeP29, {false, false, false}, {false, false, false},
       "writeP29:  First, get count of docs containing macaddr: ",
       "not sending writeP29, sysdataRecordCount ( >= 5):  5"},
  };
  for (const auto& c : cases) {
    log.clear();
    // Set anew for each writer, since the one before it has changed the flags.
    setFlags(c.before);
    holdHeartbeatExpiries();
    c.writer();
    Lines want = countLines(c.countLine, 5);
    want.push_back(c.limitLine);
    EXPECT_EQ(log.lines(), want);
    EXPECT_EQ(flags(), c.after) << c.limitLine;
    // The off writer resets the ports after a stored record but not when it stops at the limit.
    EXPECT_EQ(ports(), held);
    EXPECT_TRUE(runtime().timerHeartbeatForOn.expiryHeld());
  }
  EXPECT_EQ(stored("sysdata").size(), 12u);
}

// The address has no host, so both connections fail, the one that counts and the one that inserts.
// The failed count gives 0, which is below 5, so the writer carries on; each failure prints its
// own error line.
TEST_F(SystemRecords, CountThatCannotConnectGivesZeroAndTheWriterStillCloses) {
  setAddress("mongodb://");
  setPorts({"C245-906", "1", "2", "NONE", "0", "0"});
  holdHeartbeatExpiries();
  writeSystemOffMsg();
  EXPECT_EQ(log.lines(),
            (Lines{std::string("writeSystemOffMsg:  First, get count of docs containing macaddr:  ") + kMac,
                   std::string("getSysdataRecordCount() with macaddress:  ") + kMac,
                   "New Client created",
                   "error connecting in getSysdataRecordCount():  Invalid host string in URI",
                   "Opened database collection",
                   std::string("count of documents containing macval:  ") + kMac + " :   0",
                   "MongoAddr mongodb://", "New Client created", "Invalid host string in URI",
                   "Connect to send System Off Message",
                   std::string("itemWrite = {") + kStampPrinted +
                       " 192.168.1.20 00:1a:2b:3c:4d:5e OFF C245-906 1 2 NONE 0 0}",
                   "Opened database collection"}));
  // Flags, ports and timer end as after a stored record, although no id was printed.
  EXPECT_EQ(flags(), (Flags{false, true, true}));
  EXPECT_EQ(ports(), kResetPorts);
  EXPECT_FALSE(runtime().timerHeartbeatForOff.expiryHeld());
}


// Holds the writer thread inside its store() until the test opens it: the
// writer is behind, as with a slow or silent server.
class WriterGate final : public PendingRecord {
 public:
  // Returns no records, so the gate itself stores nothing. The wait checks open_ first, so it also
  // works when the test opens the gate before the writer gets here.
  std::vector<const BuiltRecord*> store() override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return open_; });
    return {};
  }
  size_t bytes() const override { return 1; }
  void open() {
    std::lock_guard<std::mutex> lk(mu_);
    // Changed under the mutex, so the writer cannot miss the wake-up between testing open_ and
    // going to sleep.
    open_ = true;
    // Notified with the lock still held: the writer cannot leave store() until the lock is
    // released, so the gate and its cv_ outlast this call.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The port resets a record asks for (an open status, a system-off record)
// take back only what the record itself read: an identity the station sent
// while the record waited for the writer stays, the other port is reset.
TEST_F(SystemRecords, ALateResetKeepsTheIdentitySentAfterTheRecord) {
  // Both cases ask for a port reset but by different routes, a status with OPEN and a system-off
  // record. The name appears in the failure message, as the two share one loop.
  struct Case {
    const char* name;
    std::function<void()> writer;
    const char* rawP29;
  };
  const Case cases[] = {
      {"status change with OPEN", [] { writeP29(); }, "0100000000"},
      {"system off", [] { writeSystemOffMsg(); }, "1000000000"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that the size of 1 checked at the end counts this case's record
    // alone.
    clearCollection(uri(), "logdata", "sysdata");
    // offPacketSent is false so that the system-off case passes its entry test.
    setFlags({true, false, false});
    // Both ports are complete and differ from each other, so the result shows which of them was
    // reset.
    setPorts({"C245-906", "00012345", "4711", "C245-907", "00054321", "4712"});
    setRawP29(c.rawP29);
    startWriterThread();
    auto gate = std::make_unique<WriterGate>();
    // The plain pointer is taken before ownership moves to the queue. It is used once more, to
    // open the gate, while the writer is still held in it.
    WriterGate* held = gate.get();
    // Queued first, so the record made by the next call has to wait behind it.
    handToWriter(std::move(gate));
    c.writer();
    // The station sends port A's new cartridge while the record waits.
    processP13("C245-999ABCD");
    // The other two fields of port A change as well, so none of them still equals what the waiting
    // record read.
    processP14("00099999");
    processP15("00001234");
    // Now the waiting record is stored and its reset is applied, after the new identity has
    // arrived.
    held->open();
    // The reset follows the insert on the writer's side, so the ports are read once the writer has
    // nothing left to do.
    waitForWriterIdle();
    stopWriterThreadForTest();
    // Port A keeps the three new values because they no longer match the record. Port B still held
    // 00054321 and 4712 as the record read them, so it went to NONE, 0, 0.
    EXPECT_EQ(ports(), (Ports{"C245-999ABCD", "00099999", "00001234", "NONE", "0", "0"})) << c.name;
    EXPECT_EQ(stored("sysdata").size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace qx::test
