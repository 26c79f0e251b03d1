// Power detection through the real binary with its real durations: data, then
// 10 s of silence, then data again, against a jongodb database.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway_process.h"
#include "support/jongodb_server.h"
#include "support/station_rig.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 30s;  // start-up and cycles may be slow under the sanitizers

bool waitForStatuses(const std::string& uri, const std::vector<std::string>& want) {
  return test::waitForTextField(
      uri, "logdata", "sysdata", "status",
      [&want](const std::vector<std::string>& v) { return v == want; }, kTimeout);
}

TEST(PowerGateway, DataThenTenSecondsOfSilenceThenDataAgain) {
  test::JongodbServer db;
  ASSERT_TRUE(db.ok());
  test::StationRig rig(db.uri());
  test::PtyPair& station = rig.station;

  test::GatewayProcess gw(rig.gatewayOptions());
  ASSERT_EQ(station.readFromGateway(2, kTimeout), "SW") << gw.output();

  ASSERT_TRUE(station.writeToGateway("P29:0000000000\r\n"));
  ASSERT_TRUE(waitForStatuses(db.uri(), {"ON"})) << gw.output();

  // Silence: the no-data watcher reports the station off once.
  const auto silentSince = std::chrono::steady_clock::now();
  ASSERT_TRUE(gw.waitForLine("Timer 2 fired", kTimeout)) << gw.output();
  EXPECT_GE(std::chrono::steady_clock::now() - silentSince, 9s);
  ASSERT_TRUE(waitForStatuses(db.uri(), {"ON", "OFF"})) << gw.output();

  ASSERT_TRUE(station.writeToGateway("P29:0000000000\r\n"));
  ASSERT_TRUE(waitForStatuses(db.uri(), {"ON", "OFF", "ON"})) << gw.output();
  EXPECT_EQ(gw.countLines("Timer 2 fired"), 1) << gw.output();
}

}  // namespace
}  // namespace qx
