// The real binary at a joint a second, killed with SIGKILL at random moments
// (what a power cut does to the process's memory) while the database is
// well, refusing, silent or slow, or refusing while other files have filled
// the outbox's flash; restarted each time with the server back. Every joint
// that ended more than 1.5 s before its kill is stored exactly once, in the
// order the joints ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "outbox/outbox.h"
#include "outbox/outbox_store.h"
#include "outbox_fixture.h"
#include "support/fault_proxy.h"
#include "support/gateway_process.h"
#include "support/jongodb_server.h"
#include "support/station_rig.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Mode = test::FaultProxy::Mode;

constexpr auto kTimeout = 90s;  // start-up and deliveries are slow under the sanitizers

// Joint `n` as the station reports it, its count 10000 + n; its end is
// handled when the next line comes.
std::vector<std::string> jointLines(int n) {
  std::vector<std::string> out = {"P01:00000001\r\n"};
  for (int i = 0; i < 3; ++i) {
    out.push_back("P31:0" + std::to_string(680 + i) + "F\r\n");
    out.push_back("P02:A0" + std::to_string(30 + i) + "\r\n");
  }
  out.push_back("P20:" + std::to_string(10000 + n) + "\r\n");
  out.push_back("P01:00000010\r\n");
  return out;
}

int32_t countOf(const bson_t& b) {
  bson_iter_t it;
  return bson_iter_init_find(&it, &b, "jointcount") ? bson_iter_int32(&it) - 10000 : -1;
}

std::vector<int32_t> storedJoints(const std::string& uri) {
  std::vector<int32_t> out;
  for (const auto& d : test::readAll(uri, "logdata", "qxdata")) {
    bson_t b = d.view();
    out.push_back(countOf(b));
  }
  return out;
}

std::vector<int32_t> keptJoints(const std::string& path) {
  std::vector<int32_t> out;
  MaybeError err;
  auto store = OutboxStore::open(path, int64_t{1} << 30, &err);
  if (!store) return out;
  for (const KeptRecord& r : store->peekOldest(100000, 0, &err)) {
    bson_t b;
    if (bson_init_static(&b, r.doc.data(), r.doc.size())) out.push_back(countOf(b));
  }
  return out;
}

// The station: a joint a second from `first` on, each end noted when the
// next joint's first line has gone out.
class Station {
 public:
  Station(test::PtyPair& pty, int first) : pty_(pty), next_(first) {
    thread_ = std::thread([this] { run(); });
  }
  ~Station() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The joints whose end the gateway was sent, with when.
  std::map<int, Clock::time_point> ended() {
    std::lock_guard<std::mutex> lk(mu_);
    return ended_;
  }
  int next() const { return next_; }

 private:
  void run() {
    int open = 0;  // a joint sent whose end waits for the next line
    while (!stopping_) {
      const auto start = Clock::now();
      for (const auto& l : jointLines(next_)) {
        if (!pty_.writeToGateway(l)) return;
        if (open != 0) {
          std::lock_guard<std::mutex> lk(mu_);
          ended_[open] = Clock::now();
          open = 0;
        }
        std::this_thread::sleep_for(20ms);
      }
      open = next_++;
      std::this_thread::sleep_until(start + 1s);
    }
  }
  test::PtyPair& pty_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> next_;
  std::mutex mu_;
  std::map<int, Clock::time_point> ended_;
  std::thread thread_;
};

struct ServerCase {
  const char* name;
  Mode mode;
  std::chrono::milliseconds answerDelay;
  bool flashFull = false;  // other files fill the outbox's flash before each run
};

class KilledGateway : public ::testing::TestWithParam<ServerCase> {};

TEST_P(KilledGateway, EveryJointEndedBeforeTheLastSecondIsStoredOnceInOrder) {
  const ServerCase& c = GetParam();
  test::JongodbServer db;
  ASSERT_TRUE(db.ok());
  test::FaultProxy faulty(db.port(), {.answerDelay = c.answerDelay});
  faulty.setMode(c.mode);
  const std::string faultyUri = "mongodb://127.0.0.1:" + std::to_string(faulty.port()) + "/";
  test::StationRig rig(faultyUri);
  const std::string outboxPath = rig.root.resolve(kOutboxBoxPath);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> killAfterMs(2500, 6500);
  int first = 1;
  std::optional<test::ScratchMount> flash;
  if (c.flashFull) {
    // A flash of its own, on which the gateway has run once (with the
    // server well), so its outbox is there before the flash fills.
    const std::string dataDir = rig.root.resolve("/media/data");
    flash.emplace(dataDir, "16m");
    ASSERT_TRUE(flash->ok());
    rig.root.writeFile("/media/data/Time.dat", "\"UTC+0\"\n");
    rig.root.writeFile("/media/data/MongoS.dat", db.uri() + "\n");
    test::GatewayProcess gw(rig.gatewayOptions());
    ASSERT_EQ(rig.station.readFromGateway(2, kTimeout), "SW") << gw.output();
    Station station(rig.station, first);
    const auto end = Clock::now() + kTimeout;
    while (storedJoints(db.uri()).empty() && Clock::now() < end) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(storedJoints(db.uri()).empty()) << gw.output();
    ::kill(gw.pid(), SIGKILL);
    station.stop();
    gw.stop();
    first = station.next() + 1;
  }
  int worstInMemory = 0;
  std::vector<int> expected;  // every joint that ended 1.5 s before its kill
  for (int kill = 1; kill <= 4; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    rig.root.writeFile("/media/data/MongoS.dat", faultyUri + "\n");
    if (c.flashFull) {
      ASSERT_TRUE(test::fillFlash(rig.root.resolve("/media/data")));
    }
    std::map<int, Clock::time_point> ended;
    Clock::time_point killedAt;
    {
      test::GatewayProcess gw(rig.gatewayOptions());
      ASSERT_EQ(rig.station.readFromGateway(2, kTimeout), "SW") << gw.output();
      Station station(rig.station, first);
      std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
      ::kill(gw.pid(), SIGKILL);
      killedAt = Clock::now();
      station.stop();
      gw.stop();
      ended = station.ended();
      first = station.next() + 1;  // the joint under way is lost with the process, rightly
    }
    // What the kill left: joints stored, on flash, and only in memory (lost).
    const std::vector<int32_t> stored = storedJoints(db.uri());
    const std::vector<int32_t> kept = keptJoints(outboxPath);
    int inMemory = 0;
    for (const auto& [n, at] : ended) {
      const bool safe = std::count(stored.begin(), stored.end(), n) > 0 ||
                        std::count(kept.begin(), kept.end(), n) > 0;
      if (!safe) ++inMemory;
      if (at <= killedAt - 1500ms) expected.push_back(n);
    }
    worstInMemory = std::max(worstInMemory, inMemory);

    // With the server back everything left on flash is delivered.
    rig.root.writeFile("/media/data/MongoS.dat", db.uri() + "\n");
    test::GatewayProcess gw(rig.gatewayOptions());
    ASSERT_EQ(rig.station.readFromGateway(2, kTimeout), "SW") << gw.output();
    const auto end = Clock::now() + kTimeout;
    std::vector<int32_t> now;
    for (;;) {
      now = storedJoints(db.uri());
      const bool all = std::all_of(expected.begin(), expected.end(), [&](int n) {
        return std::count(now.begin(), now.end(), n) > 0;
      });
      if ((all && keptJoints(outboxPath).empty()) || Clock::now() > end) break;
      std::this_thread::sleep_for(200ms);
    }
    ::kill(gw.pid(), SIGKILL);
    gw.stop();
    for (int n : expected) {
      EXPECT_EQ(std::count(now.begin(), now.end(), n), 1) << "joint " << n << "\n" << gw.output();
    }
    EXPECT_TRUE(std::is_sorted(now.begin(), now.end())) << ::testing::PrintToString(now);
    EXPECT_EQ(std::adjacent_find(now.begin(), now.end()), now.end()) << ::testing::PrintToString(now);
  }
  std::printf("%s: %zu joints ended 1.5 s before a kill, all stored once; at most %d only in memory at a kill\n",
              c.name, expected.size(), worstInMemory);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, KilledGateway,
    ::testing::Values(ServerCase{"Healthy", Mode::Pass, 0ms}, ServerCase{"Refused", Mode::Refuse, 0ms},
                      ServerCase{"Silent", Mode::Silent, 0ms},
                      ServerCase{"AnswersLate1500ms", Mode::Pass, 1500ms},
                      ServerCase{"AnswersLate10s", Mode::Pass, 10000ms},
                      ServerCase{"RefusedWithTheOutboxFlashFull", Mode::Refuse, 0ms, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx
