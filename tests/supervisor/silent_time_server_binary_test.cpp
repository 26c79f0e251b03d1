// The real binary with a time server that never answers and a database that
// accepts connections and never answers either, so that the first clock
// set-up takes its longest (the NTP deadline, then the server-time deadline):
// the station's line is read from the first pass of the loop all the same,
// and a joint made at once is decoded and handed over at once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/fault_proxy.h"
#include "support/gateway_process.h"
#include "support/jongodb_server.h"
#include "support/station_rig.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The limits the box is held to (a read within half a second of the wake
// command, a joint decoded within 1.5 s) on the plain build. A sanitized
// build, and the ARM build that runs here under emulation, are many times
// slower: there the limits are a fifth of the time the set-up holds the
// clock thread (25 s), which still tells a loop held by the set-up from
// one that is not; the order of the lines below shows the same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__arm__)
constexpr auto kReadWithin = 5000ms;
constexpr auto kHandedOverWithin = 5000ms;
#else
constexpr auto kReadWithin = 500ms;
constexpr auto kHandedOverWithin = 1500ms;
#endif

std::string joint() {
  std::string out = "P01:00000001\r\n";
  for (int i = 0; i < 3; ++i) {
    out += "P31:0" + std::to_string(680 + i) + "F\r\nP02:A0" + std::to_string(30 + i) + "\r\n";
  }
  return out + "P20:7\r\nP01:00000010\r\n";
}

TEST(SilentTimeServer, LineIsReadAndAJointHandedOverWhileTheFirstClockSetUpWaits) {
  test::JongodbServer db;
  ASSERT_TRUE(db.ok());
  test::FaultProxy proxy(db.port());
  proxy.setMode(test::FaultProxy::Mode::Silent);
  test::StationRig rig("mongodb://127.0.0.1:" + std::to_string(proxy.port()) + "/");
  rig.ntp.setReply(test::SntpResponder::Reply::Silence);
  test::GatewayOptions options = rig.gatewayOptions();
  options.env.emplace_back("QXGATE_LOG_THREADS", "1");
  test::GatewayProcess gw(options);

  ASSERT_EQ(rig.station.readFromGateway(2, 30s), "SW") << gw.output();
  const auto woken = Clock::now();
  ASSERT_TRUE(rig.station.writeToGateway(joint()));
  EXPECT_TRUE(rig.station.waitUntilRead(kReadWithin)) << "line not read\n" << gw.output();
  const auto readBy = Clock::now() - woken;
  ASSERT_TRUE(gw.waitForLine("main| Writing message", 30s)) << gw.output();
  const auto handedOverBy = Clock::now() - woken;
  EXPECT_LT(handedOverBy, kHandedOverWithin) << gw.output();
  RecordProperty("read_ms", std::to_string(readBy / 1ms));
  RecordProperty("handed_over_ms", std::to_string(handedOverBy / 1ms));

  // The set-up's first line is the server-time query's error, printed by the
  // clock thread once both deadlines have passed: after the hand-over.
  ASSERT_TRUE(gw.waitForLineContaining("clock| ", 60s)) << gw.output();
  const std::string out = gw.output();
  EXPECT_LT(out.find("main| Writing message"), out.find("clock| ")) << out;
}

}  // namespace
}  // namespace qx
