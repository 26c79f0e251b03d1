// The real binary with a refused database: joints wait in the outbox file, a
// kill -9 takes the gateway down, and the next run delivers them once each.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "outbox/outbox.h"
#include "outbox/outbox_store.h"
#include "support/fault_proxy.h"
#include "support/gateway_process.h"
#include "support/jongodb_server.h"
#include "support/station_rig.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 60s;  // start-up and cycles may be slow under the sanitizers

// One finished joint as the station reports it: start, samples, count, end (PS).
std::vector<std::string> jointLines(int n) {
  std::vector<std::string> out = {"P01:00000001\r\n"};
  for (int i = 0; i < 3; ++i) {
    out.push_back("P31:0" + std::to_string(680 + n + i) + "F\r\n");
    out.push_back("P02:A0" + std::to_string(30 + i) + "\r\n");
  }
  out.push_back("P20:" + std::to_string(1000 + n) + "\r\n");
  out.push_back("P01:00000010\r\n");
  return out;
}

// Line by line with a pause, as the station's own pace leaves them in reads.
bool sendLines(test::PtyPair& station, const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    if (!station.writeToGateway(l)) return false;
    std::this_thread::sleep_for(30ms);
  }
  return true;
}

TEST(OutboxGateway, JointsKeptBeforeAKillAreDeliveredOnceAfterTheRestart) {
  test::JongodbServer db;
  ASSERT_TRUE(db.ok());
  test::FaultProxy proxy(db.port());
  proxy.setMode(test::FaultProxy::Mode::Refuse);
  test::StationRig rig("mongodb://127.0.0.1:" + std::to_string(proxy.port()) + "/");
  test::SandboxRoot& root = rig.root;
  test::PtyPair& station = rig.station;

  {
    test::GatewayProcess gw(rig.gatewayOptions());
    ASSERT_EQ(station.readFromGateway(2, kTimeout), "SW") << gw.output();
    // A joint's end is handled when the next line arrives; the last one is
    // followed by a start that never ends.
    for (int n = 1; n <= 3; ++n) ASSERT_TRUE(sendLines(station, jointLines(n)));
    ASSERT_TRUE(sendLines(station, {"P01:00000001\r\n"}));
    ASSERT_TRUE(gw.waitForLineContaining("kept in outbox, 3 waiting", kTimeout)) << gw.output();
    ::kill(gw.pid(), SIGKILL);
    gw.stop();
  }
  const auto killedAt = std::chrono::system_clock::now();

  {
    MaybeError err;
    auto store = OutboxStore::open(root.resolve(kOutboxBoxPath), 1 << 20, &err);
    ASSERT_TRUE(store) << err->message;
    EXPECT_EQ(store->count(), 3);
  }

  proxy.setMode(test::FaultProxy::Mode::Pass);
  test::GatewayProcess gw(rig.gatewayOptions());
  ASSERT_TRUE(gw.waitForLine("Outbox empty: 3 kept records delivered", kTimeout)) << gw.output();
  auto docs = test::readAll(db.uri(), "logdata", "qxdata");
  ASSERT_EQ(docs.size(), 3u) << gw.output();
  // In joint order, each once, stamped when it ended rather than when delivered.
  for (size_t i = 0; i < docs.size(); ++i) {
    bson_t b = docs[i].view();
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, &b, "jointcount"));
    EXPECT_EQ(bson_iter_int32(&it), static_cast<int32_t>(1001 + i));
    ASSERT_TRUE(bson_iter_init_find(&it, &b, "timestamp"));
    const auto stamp = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(bson_iter_date_time(&it)));
    EXPECT_LE(stamp, killedAt);
  }
}

}  // namespace
}  // namespace qx
