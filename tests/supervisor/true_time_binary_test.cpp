// The real binary on a box without a real-time clock: its wall clock starts
// at 1970 (the wall-clock shim, never this machine's clock), a joint a second
// comes from the station, and the time sources and the database are away or
// answer without a time.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_proxy.h"
#include "support/gateway_process.h"
#include "support/jongodb_server.h"
#include "support/station_rig.h"
#include "support/wall_clock_file.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

std::string joint(int n) {
  std::string out = "P01:00000001\r\n";
  for (int i = 0; i < 3; ++i) {
    out += "P31:0" + std::to_string(680 + i) + "F\r\nP02:A0" + std::to_string(30 + i) + "\r\n";
  }
  return out + "P20:" + std::to_string(n) + "\r\nP01:00000010\r\n";
}

// Every stored joint's "timestamp" (milliseconds), by its joint count.
std::map<int32_t, std::vector<int64_t>> storedStamps(const std::string& uri) {
  std::map<int32_t, std::vector<int64_t>> out;
  for (const auto& d : test::readAll(uri, "logdata", "qxdata")) {
    bson_t b = d.view();
    bson_iter_t count, stamp;
    if (bson_iter_init_find(&count, &b, "jointcount") &&
        bson_iter_init_find(&stamp, &b, "timestamp")) {
      out[bson_iter_int32(&count)].push_back(bson_iter_date_time(&stamp));
    }
  }
  return out;
}

class TrueTime : public ::testing::Test {
 protected:
  // The gateway under `rig`, its wall clock at 1970 and moved by `date --set`.
  std::unique_ptr<test::GatewayProcess> start(test::StationRig& rig) {
    rig.date.moveShimClock(clock_.path());
    test::GatewayOptions options = rig.gatewayOptions();
    for (const auto& e : clock_.env()) options.env.push_back(e);
    auto gw = std::make_unique<test::GatewayProcess>(options);
    EXPECT_EQ(rig.station.readFromGateway(2, 30s), "SW") << gw->output();
    return gw;
  }

  // `n` joints a second; when the test's own clock saw each one's end sent.
  std::map<int32_t, system_clock::time_point> sendJoints(test::StationRig& rig, int n,
                                                         test::GatewayProcess& gw) {
    std::map<int32_t, system_clock::time_point> ended;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 1; i <= n; ++i) {
      std::this_thread::sleep_until(t0 + (i - 1) * 1s);
      EXPECT_TRUE(rig.station.writeToGateway(joint(i)));
      ended[i] = system_clock::now();
      EXPECT_TRUE(rig.station.waitUntilRead(3s)) << "joint " << i << " not read\n" << gw.output();
    }
    return ended;
  }

  // Waits until `n` joints are stored; their stamps.
  static std::map<int32_t, std::vector<int64_t>> waitForJoints(const std::string& uri, size_t n,
                                                               std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::map<int32_t, std::vector<int64_t>> got;
    while ((got = storedStamps(uri)).size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(200ms);
    }
    return got;
  }

  test::WallClockFile clock_{system_clock::time_point{}};
};

// Neither a time server nor the database for 40 s, then both: every joint
// made meanwhile is stored once, with the time it really ended.
TEST_F(TrueTime, JointsStampedBeforeTheClockIsSetAreStoredOnceWithTheirTrueTime) {
  test::JongodbServer db;
  ASSERT_TRUE(db.ok());
  test::FaultProxy proxy(db.port());
  proxy.setMode(test::FaultProxy::Mode::Refuse);
  test::StationRig rig("mongodb://127.0.0.1:" + std::to_string(proxy.port()) + "/");
  rig.ntp.setReply(test::SntpResponder::Reply::Silence);
  rig.ntp.followThisMachinesClock();
  auto gw = start(rig);

  constexpr int kJoints = 40;
  const auto ended = sendJoints(rig, kJoints, *gw);
  rig.ntp.setReply(test::SntpResponder::Reply::Good);
  proxy.setMode(test::FaultProxy::Mode::Pass);

  const auto got = waitForJoints(db.uri(), kJoints, 120s);
  ASSERT_EQ(got.size(), static_cast<size_t>(kJoints)) << gw->output();
  int64_t worstMs = 0;
  int off = 0;
  for (const auto& [n, stamps] : got) {
    ASSERT_EQ(stamps.size(), 1u) << "joint " << n << " stored " << stamps.size() << " times";
    const int64_t endedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(ended.at(n).time_since_epoch())
            .count();
    const int64_t diff = stamps.front() - endedMs;
    worstMs = std::max(worstMs, diff < 0 ? -diff : diff);
    off += diff < -2000 || diff > 2000;
  }
  RecordProperty("joints_off_by_more_than_2s", off);
  RecordProperty("worst_offset_ms", std::to_string(worstMs));
  EXPECT_EQ(off, 0) << "worst offset " << worstMs << " ms\n" << gw->output();
}

// No time source at all: NTP silent, the database up without a usable time
// (jongodb has no "hostInfo"). Joints are stored at the station's pace with
// the box's clock.
TEST_F(TrueTime, WithoutAnyTimeSourceJointsAreStoredAtTheStationsPace) {
  test::JongodbServer db;
  ASSERT_TRUE(db.ok());
  test::StationRig rig(db.uri());
  rig.ntp.setReply(test::SntpResponder::Reply::Silence);
  auto gw = start(rig);

  constexpr int kJoints = 30;
  const auto ended = sendJoints(rig, kJoints, *gw);
  const auto got = waitForJoints(db.uri(), kJoints, 10s);
  const auto last = system_clock::now();
  ASSERT_EQ(got.size(), static_cast<size_t>(kJoints)) << gw->output();
  for (const auto& [n, stamps] : got) EXPECT_EQ(stamps.size(), 1u) << "joint " << n;
  EXPECT_LT(last - ended.at(kJoints), 10s) << gw->output();
}

}  // namespace
}  // namespace qx
