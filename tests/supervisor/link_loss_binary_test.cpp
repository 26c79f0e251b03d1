// The real binary with a station whose line breaks in the middle of a joint
// while the station goes on sending: what it sent before the break never
// joins what it sends after it.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "status/status_thread.h"
#include "support/gateway_process.h"
#include "support/jongodb_server.h"
#include "support/station_rig.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

constexpr auto kTimeout = 60s;  // start-up and cycles may be slow under the sanitizers

// Line by line, each in a read of its own however slowly the gateway runs.
bool sendLines(test::PtyPair& station, const Lines& lines) {
  for (const auto& l : lines) {
    if (!station.writeToGateway(l) || !station.waitUntilRead(kTimeout)) return false;
  }
  return true;
}

// The samples of one tick of a joint: a tip temperature and power `power`
// (two digits), which tells the joints apart in the records.
Lines tick(int power) { return {"P31:0700F\r\n", "P02:A0" + std::to_string(power) + "\r\n"}; }

Lines joint(std::initializer_list<int> powers, bool start, bool end) {
  Lines out;
  if (start) out.push_back("P01:00000001\r\n");
  for (int p : powers) {
    for (auto& l : tick(p)) out.push_back(l);
  }
  if (end) {
    out.push_back("P01:00000010\r\n");
    out.push_back("P50:0000000000\r\n");  // a read after the end: the end is decoded
  }
  return out;
}

TEST(LinkLoss, AJointInProgressAtABreakIsDroppedAndNeverJoinsTheNextOne) {
  test::JongodbServer db;
  ASSERT_TRUE(db.ok());
  test::StationRig rig(db.uri());
  test::GatewayProcess gw(rig.gatewayOptions());
  ASSERT_EQ(rig.station.readFromGateway(2, kTimeout), "SW") << gw.output();

  // A whole joint, then one cut off by the adapter unplugged after 4 ticks.
  ASSERT_TRUE(sendLines(rig.station, joint({11, 12, 13}, true, true))) << gw.output();
  ASSERT_TRUE(sendLines(rig.station, joint({21, 22, 23, 24}, true, false))) << gw.output();
  rig.station.closeMaster();
  ASSERT_TRUE(gw.waitForLine("Serial port error", kTimeout)) << gw.output();

  // Plugged in again under the same name. Meanwhile the station finished
  // that joint and began the next; the line brings the rest of the next.
  test::PtyPair station2;
  rig.root.symlink(station2.slavePath(), "/dev/ttyUSB0");
  ASSERT_EQ(station2.readFromGateway(2, kTimeout), "SW") << gw.output();
  ASSERT_TRUE(sendLines(station2, joint({31, 32, 33, 34, 35, 36}, false, true))) << gw.output();

  // "CPS" in the middle of a joint restarts the line just the same.
  ASSERT_TRUE(sendLines(station2, joint({41, 42, 43}, true, false))) << gw.output();
  ASSERT_TRUE(station2.writeToGateway("CPS\r\n")) << gw.output();
  ASSERT_TRUE(gw.waitForLine("Got CPS", kTimeout)) << gw.output();
  ASSERT_EQ(station2.readFromGateway(2, kTimeout), "SW") << gw.output();
  ASSERT_TRUE(sendLines(station2, joint({51, 52}, false, true))) << gw.output();

  auto threeRecords = [](const std::vector<std::string>& v) { return v.size() >= 3; };
  ASSERT_TRUE(test::waitForTextField(db.uri(), "logdata", "qxdata", "power", threeRecords, kTimeout))
      << gw.output();
  EXPECT_EQ(test::readTextField(db.uri(), "logdata", "qxdata", "power"),
            (std::vector<std::string>{"[11,12,13]", "[31,32,33,34,35,36]", "[51,52]"}))
      << gw.output();
  EXPECT_EQ(gw.countLines("Station link lost: joint in progress dropped (4 samples)"), 1)
      << gw.output();
  EXPECT_EQ(gw.countLines("Station link lost: joint in progress dropped (3 samples)"), 1)
      << gw.output();
  EXPECT_EQ(gw.countLines("Serial port error"), 1) << gw.output();

  // The status files count both.
  nlohmann::json status;
  const auto end = std::chrono::steady_clock::now() + kTimeout;
  do {
    std::this_thread::sleep_for(200ms);
    status = nlohmann::json::parse(rig.root.readFile(kStatusJsonBoxPath), nullptr, false);
  } while ((status.is_discarded() || status["records"]["joints_dropped_link_loss"] != 2) &&
           std::chrono::steady_clock::now() < end);
  EXPECT_EQ(status["records"]["joints_dropped_link_loss"], 2) << status.dump(2);
}

// A gateway started (or restarted after a kill) while the line still holds
// what the station sent before: the rest of a joint whose start no process
// here read. It is dropped at the wake; the first record is the first joint
// the gateway sees whole.
TEST(LinkLoss, WhatTheLineHeldBeforeTheWakeIsNoJoint) {
  test::JongodbServer db;
  ASSERT_TRUE(db.ok());
  test::StationRig rig(db.uri());
  std::string held;
  for (const auto& l : joint({61, 62}, false, true)) held += l;
  ASSERT_TRUE(rig.station.writeToGateway(held));
  test::GatewayProcess gw(rig.gatewayOptions());
  ASSERT_EQ(rig.station.readFromGateway(2, kTimeout), "SW") << gw.output();
  ASSERT_TRUE(sendLines(rig.station, joint({71, 72}, true, true))) << gw.output();

  auto oneRecord = [](const std::vector<std::string>& v) { return !v.empty(); };
  ASSERT_TRUE(test::waitForTextField(db.uri(), "logdata", "qxdata", "power", oneRecord, kTimeout))
      << gw.output();
  EXPECT_EQ(test::readTextField(db.uri(), "logdata", "qxdata", "power"),
            (std::vector<std::string>{"[71,72]"}))
      << gw.output();
}

}  // namespace
}  // namespace qx
