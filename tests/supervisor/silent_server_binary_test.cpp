// The real binary against a database that accepts connections and never
// answers: the station's line is read all the while, and every joint made
// during the silence is stored, once and in order, when the server answers
// again. The binary keeps its own durations (a 20-s event deadline).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "support/fault_proxy.h"
#include "support/gateway_process.h"
#include "support/jongodb_server.h"
#include "support/station_rig.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

std::string joint(int n) {
  std::string out = "P01:00000001\r\n";
  for (int i = 0; i < 3; ++i) {
    out += "P31:0" + std::to_string(680 + i) + "F\r\nP02:A0" + std::to_string(30 + i) + "\r\n";
  }
  return out + "P20:" + std::to_string(n) + "\r\nP01:00000010\r\n";
}

std::vector<int> storedJointCounts(const std::string& uri) {
  static const std::string key = "\"jointcount\" : ";
  std::vector<int> out;
  for (const auto& d : test::readAll(uri, "logdata", "qxdata")) {
    const size_t at = d.relaxedJson.find(key);
    if (at != std::string::npos) out.push_back(std::stoi(d.relaxedJson.substr(at + key.size())));
  }
  return out;
}

TEST(SilentServer, PortIsReadThroughTheSilenceAndEveryJointIsStoredInOrder) {
  test::JongodbServer db;
  ASSERT_TRUE(db.ok());
  test::FaultProxy proxy(db.port());
  proxy.setMode(test::FaultProxy::Mode::Silent);
  test::StationRig rig("mongodb://127.0.0.1:" + std::to_string(proxy.port()) + "/");
  test::GatewayProcess gw(rig.gatewayOptions());
  ASSERT_EQ(rig.station.readFromGateway(2, 30s), "SW") << gw.output();

  // A joint every 300 ms while the server is silent. Each is read at once,
  // though the first record's cycle waits out its 20-s deadline meanwhile
  // (the margin is for sanitizer builds and emulation on a loaded machine).
  constexpr int kJoints = 8;
  for (int n = 1; n <= kJoints; ++n) {
    ASSERT_TRUE(rig.station.writeToGateway(joint(n)));
    ASSERT_TRUE(rig.station.waitUntilRead(3s)) << "joint " << n << " not read\n" << gw.output();
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(gw.waitForLine("Writing message", 5s, kJoints)) << gw.output();

  proxy.setMode(test::FaultProxy::Mode::Pass);
  std::vector<int> want;
  for (int n = 1; n <= kJoints; ++n) want.push_back(n);
  const auto until = std::chrono::steady_clock::now() + 90s;
  std::vector<int> got;
  while ((got = storedJointCounts(db.uri())).size() < want.size() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(got, want) << gw.output();
}

}  // namespace
}  // namespace qx
