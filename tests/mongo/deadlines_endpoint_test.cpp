// The cycle deadlines against servers that refuse or never answer, and the
// endpoint file loader.
#include <chrono>
#include <string>

#include "clock/server_time.h"
#include "mongo/endpoint.h"
#include "writer/writers.h"
#include "support/database_fixture.h"
#include "support/fault_proxy.h"
#include "support/sandbox_root.h"

namespace qx::test {
namespace {

using namespace std::chrono;
using Lines = std::vector<std::string>;

class Deadlines : public PublishingTest {
 protected:
  void SetUp() override {
    PublishingTest::SetUp();
    settings().connectDeadline = milliseconds(400);
    settings().eventOpDeadline = milliseconds(400);
    settings().systemOpDeadline = milliseconds(300);
    std::lock_guard<std::mutex> lk(stateLock());
    state().sendDataToServer = R"({"SolderEvent":"3"})";
  }
  template <class F>
  static milliseconds timed(F f) {
    auto t0 = steady_clock::now();
    f();
    return duration_cast<milliseconds>(steady_clock::now() - t0);
  }
  // Slack for connect, disconnect and a loaded machine (sanitizer builds).
  static constexpr milliseconds kSlack{1000};
};

TEST_F(Deadlines, RefusingAndSilentServersEndEachCycleWithinItsDeadline) {
  SilentServer silent;
  const std::string refused = "mongodb://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/";
  for (const std::string& addr : {refused, silent.uri()}) {
    SCOPED_TRACE(addr);
    setAddress(addr);
    {
      std::lock_guard<std::mutex> lk(stateLock());
      state().sendDataToServer = R"({"SolderEvent":"3"})";
    }
    log.clear();
    EXPECT_LT(timed(writeDB), settings().eventOpDeadline + kSlack);
    Lines lines = log.lines();
    ASSERT_EQ(lines.size(), 6u) << log.text();
    EXPECT_NE(lines[5].find("No suitable servers found"), std::string::npos) << lines[5];

    log.clear();
    EXPECT_LT(timed(writeDualPacket), settings().eventOpDeadline + kSlack);  // one deadline, two inserts
    lines = log.lines();
    ASSERT_EQ(lines.size(), 8u) << log.text();
    EXPECT_EQ(lines[6], "Opened database collection");

    log.clear();
    int32_t count = -1;
    EXPECT_LT(timed([&] { count = getSysdataRecordCount(kMac); }), settings().systemOpDeadline + kSlack);
    EXPECT_EQ(count, 0);
    lines = log.lines();
    ASSERT_EQ(lines.size(), 5u) << log.text();
    EXPECT_NE(lines[4].find("No suitable servers found"), std::string::npos) << lines[4];

    // A system record is two cycles: the count and the insert.
    log.clear();
    EXPECT_LT(timed(writeSystemOffMsg), 2 * (settings().systemOpDeadline + kSlack));
    lines = log.lines();
    ASSERT_EQ(lines.size(), 12u) << log.text();
    EXPECT_NE(lines[11].find("No suitable servers found"), std::string::npos) << lines[11];
    std::lock_guard<std::mutex> lk(stateLock());
    state().offPacketSent = false;
  }
}

// A server that is alive but slow: every answer comes `delay` late. The
// deadline bounds each cycle as a whole (handshake, commands, the end of
// sessions as the client closes); the dual-port cycle's two inserts share
// one deadline, and a system record is two cycles (count, insert).
TEST_F(Deadlines, SlowServerCyclesEndWithinTheirDeadline) {
  settings().connectDeadline = milliseconds(1000);
  settings().eventOpDeadline = milliseconds(1000);
  settings().systemOpDeadline = milliseconds(1000);
  const milliseconds bound = milliseconds(1000) + milliseconds(600);  // deadline + margin
  for (milliseconds delay : {milliseconds(150), milliseconds(450), milliseconds(800),
                             milliseconds(1500)}) {
    SCOPED_TRACE("answers delayed by " + std::to_string(delay.count()) + " ms");
    clearCollection(uri(), "logdata", "qxdata");
    clearCollection(uri(), "logdata", "sysdata");
    FaultProxy slow(serverPort(), {.answerDelay = delay});
    setAddress("mongodb://127.0.0.1:" + std::to_string(slow.port()) + "/");
    {
      std::lock_guard<std::mutex> lk(stateLock());
      state().sendDataToServer = R"({"SolderEvent":"3"})";
      state().offPacketSent = false;
    }
    EXPECT_LT(timed(writeDB), bound);
    EXPECT_LT(timed(writeDualPacket), bound);
    EXPECT_LT(timed([] { getSysdataRecordCount(kMac); }), bound);
    EXPECT_LT(timed(writeSystemOffMsg), 2 * bound);
    EXPECT_LT(timed(getTimeFromMongoServer), bound);
    if (delay == milliseconds(150)) {  // answered in time: everything stored
      EXPECT_EQ(stored("qxdata").size(), 3u) << log.text();
      EXPECT_EQ(stored("sysdata").size(), 1u) << log.text();
    }
  }
}

// A connection cut after its handshake makes the driver connect again in the
// middle of the cycle (the count retries its read; the dual packet's second
// insert needs a server again), about half a second later. The new
// connection's handshake is answered only after the deadline, and must not
// run on to the end of the connect timeout.
TEST_F(Deadlines, ReconnectWithinACycleEndsAtItsDeadline) {
  settings().connectDeadline = milliseconds(2000);
  settings().eventOpDeadline = milliseconds(2000);
  settings().systemOpDeadline = milliseconds(2000);
  const milliseconds delay(1400);  // the second handshake would end near 3300 ms
  const milliseconds bound = milliseconds(2000) + milliseconds(600);
  struct Case {
    const char* name;
    void (*cycle)();
  } cases[] = {
      {"count", [] { getSysdataRecordCount(kMac); }},
      {"dual packet",
       [] {
         {
           std::lock_guard<std::mutex> lk(stateLock());
           state().sendDataToServer = R"({"SolderEvent":"3"})";
         }
         writeDualPacket();
       }},
  };
  for (const Case& c : cases) {
    // The connection made again is answered late, or never: its TCP connect
    // is not answered at all. Either way it gets what the budget has left.
    for (bool stall : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stall ? ", reconnect never answered" : ""));
      FaultProxy cut(serverPort(), {.answerDelay = delay, .cutFirstAtRequest = 2,
                                    .stallLaterConnects = stall});
      setAddress("mongodb://127.0.0.1:" + std::to_string(cut.port()) + "/");
      log.clear();
      EXPECT_LT(timed(c.cycle), bound) << log.text();
    }
  }
}

class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    resetStationStateForTest();
    root.makeDir("/media/data");
    root.activate();
  }
  void TearDown() override { resetStationStateForTest(); }
  std::pair<std::string, bool> loaded() {
    std::lock_guard<std::mutex> lk(stateLock());
    return {state().mongoServerAddr, state().connectionStatusLS};
  }
  SandboxRoot root;
  LogCapture log;
};

TEST_F(Endpoint, MissingFileThenLoadedWithOneLineFeedDropped) {
  initWrite();
  EXPECT_EQ(log.lines(), (Lines{"open /media/data/MongoS.dat: No such file or directory"}));
  EXPECT_EQ(loaded(), std::make_pair(std::string(), false));

  struct Case {
    const char* content;
    const char* stored;
    const char* printed;
  } cases[] = {
      {"mongodb://127.0.0.1:27017\n", "mongodb://127.0.0.1:27017", "mongodb://127.0.0.1:27017"},
      {"mongodb://h/\r\n", "mongodb://h/\r", "mongodb://h/\r"},
      {"mongodb://h/\n\n", "mongodb://h/\n", "mongodb://h/\n"},
      {" mongodb://u:pw@h/ ", " mongodb://u:pw@h/ ", " mongodb://u:*****@h/ "},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    log.clear();
    root.writeFile("/media/data/MongoS.dat", c.content);
    initWrite();
    EXPECT_EQ(log.text(), std::string("Successfully Opened MongoS.dat\nMongoAddr ") + c.printed + "\n");
    EXPECT_EQ(loaded(), std::make_pair(std::string(c.stored), true));
  }
}

}  // namespace
}  // namespace qx::test
