// The real binary with a refused database: joints wait in the outbox file, a
// kill -9 takes the gateway down, and the next run delivers them once each;
// kills in the middle of a delivery that sets records aside.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "outbox/outbox.h"
#include "outbox/outbox_store.h"
#include "support/fault_proxy.h"
#include "support/gateway_process.h"
#include "support/jongodb_server.h"
#include "support/mockupdb_server.h"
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

int32_t jointcountOf(const std::vector<uint8_t>& bytes) {
  bson_t b;
  bson_iter_t it;
  if (!bson_init_static(&b, bytes.data(), bytes.size()) ||
      !bson_iter_init_find(&it, &b, "jointcount")) {
    return -1;
  }
  return bson_iter_int32(&it);
}

// kill -9 at random moments of a delivery in batches whose file holds
// set-aside records among the waiting ones and whose server (one that
// answers each document of a batch, as MongoDB does) refuses two more for
// good: after the last run every record is stored once, in order, or set
// aside once, never both, and nothing waits.
TEST(OutboxGateway, KillsDuringABatchedDeliveryWithSetAsideRecordsLoseAndDuplicateNothing) {
  const std::set<int32_t> refused = {10, 1030};                    // by the server, during delivery
  const std::set<int32_t> asideBefore = {7, 14, 21, 501, 1500, 2999};  // by an earlier run
  // Enough batches that a delivery outlasts several kills, even when a run
  // delivers more than one batch between its chosen moment and the kill.
  constexpr int32_t kRecords = 3000;
  test::MockupdbServer server("mockupdb_refuse.py", {"10", "1030"});
  ASSERT_TRUE(server.ok());
  test::StationRig rig(server.uri());
  const std::string path = rig.root.resolve(kOutboxBoxPath);
  {
    MaybeError err;
    auto store = OutboxStore::open(path, int64_t{50} << 20, &err);
    ASSERT_TRUE(store) << err->message;
    for (int32_t n = 1; n <= kRecords; ++n) {
      bson_oid_t oid;
      bson_oid_init(&oid, nullptr);
      bson_t* b = BCON_NEW("_id", BCON_OID(&oid), "jointcount", BCON_INT32(n), "power",
                           BCON_UTF8(std::string(300, 'p').c_str()));
      ASSERT_FALSE(store->append(std::vector<uint8_t>(bson_get_data(b), bson_get_data(b) + b->len)).error);
      bson_destroy(b);
    }
    for (const auto& r : store->peekOldest(kRecords, 0, &err)) {
      if (asideBefore.count(jointcountOf(r.doc))) {
        ASSERT_FALSE(store->setAside(r.seq, "refused by an earlier run", 1767225600));
      }
    }
    ASSERT_EQ(store->count(), kRecords - static_cast<int32_t>(asideBefore.size()));
  }
  auto waitingNow = [&] {
    MaybeError err;
    auto store = OutboxStore::open(path, int64_t{50} << 20, &err);
    EXPECT_TRUE(store) << err->message;
    return store ? store->count() : -1;
  };

  // Each run is killed in its first or second batch: a random moment after
  // the insert was sent (the server may have stored the batch, its answer
  // lost) or after it was answered (before the records' removal, during it,
  // or in the next batch).
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> batches(1, 2), line(0, 1), delayMs(0, 40);
  std::string history = "waiting:";
  int kills = 0;
  for (int64_t waiting = waitingNow(); kills < 10 && waiting > 0; waiting = waitingNow(), ++kills) {
    history += " " + std::to_string(waiting);
    test::GatewayProcess gw(rig.gatewayOptions());
    const char* after = line(random) == 0 ? "Connect to Send Data" : "Opened database collection";
    const int64_t batchSize = static_cast<int64_t>(OutboxOptions{}.batchRecords);
    const int batchesLeft = static_cast<int>((waiting + batchSize - 1) / batchSize);
    ASSERT_TRUE(gw.waitForLine(after, kTimeout, std::min(batches(random), batchesLeft))) << gw.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
    ::kill(gw.pid(), SIGKILL);
    gw.stop();
  }
  history += " " + std::to_string(waitingNow());
  SCOPED_TRACE(history);
  ::testing::Test::RecordProperty("waiting_after_each_kill", history);
  EXPECT_GE(kills, 3);
  if (waitingNow() > 0) {
    test::GatewayProcess gw(rig.gatewayOptions());
    ASSERT_TRUE(gw.waitForLineContaining("Outbox empty: ", kTimeout)) << gw.output();
  }

  std::vector<int32_t> stored;
  for (const auto& d : test::readAll(server.uri(), "logdata", "qxdata")) {
    bson_t b = d.view();
    bson_iter_t it;
    stored.push_back(bson_iter_init_find(&it, &b, "jointcount") ? bson_iter_int32(&it) : -1);
  }
  std::vector<int32_t> wantStored;
  std::multiset<int32_t> wantAside;
  for (int32_t n = 1; n <= kRecords; ++n) {
    if (refused.count(n) || asideBefore.count(n)) {
      wantAside.insert(n);
    } else {
      wantStored.push_back(n);
    }
  }
  EXPECT_EQ(stored, wantStored) << kills << " kills";
  MaybeError err;
  auto store = OutboxStore::open(path, int64_t{50} << 20, &err);
  ASSERT_TRUE(store) << err->message;
  EXPECT_EQ(store->count(), 0);
  std::multiset<int32_t> aside;
  for (const auto& r : store->setAsideRecords(&err)) {
    aside.insert(jointcountOf(r.doc));
    EXPECT_EQ(r.reason, refused.count(jointcountOf(r.doc)) ? "Document failed validation"
                                                            : "refused by an earlier run");
  }
  EXPECT_EQ(aside, wantAside) << kills << " kills";
}

}  // namespace
}  // namespace qx
