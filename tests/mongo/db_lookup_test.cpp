// The database host's name look-up is part of the cycle's budget: in a
// network namespace whose resolver never answers, a count and an event cycle
// each end within their deadline; and when the answer comes late, the
// connect that follows gets only what the look-up left of the budget.
// The tests run this executable again inside a namespace
// (support/silent_resolver.h, support/late_resolver.h).

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "writer/writers.h"
#include "support/database_fixture.h"
#include "support/late_resolver.h"
#include "support/netns.h"
#include "support/silent_resolver.h"

namespace qx::test {
namespace {

using namespace std::chrono;

constexpr const char* kInnerFlag = "QX_TEST_INSIDE_SILENT_RESOLVER";
constexpr const char* kLateInnerFlag = "QX_TEST_INSIDE_LATE_RESOLVER";
constexpr milliseconds kLateAnswer(2000);

template <class F>
milliseconds timed(F f) {
  auto t0 = steady_clock::now();
  f();
  return duration_cast<milliseconds>(steady_clock::now() - t0);
}

// Runs only inside the namespace, started by the test below. No server is
// needed: nothing gets past the look-up.
TEST(DbLookupInner, CyclesEndWithinTheirDeadline) {
  if (std::getenv(kInnerFlag) == nullptr) GTEST_SKIP() << "runs inside a namespace only";
  resetStationStateForTest();
  settings().connectDeadline = milliseconds(1500);
  settings().eventOpDeadline = milliseconds(1500);
  settings().systemOpDeadline = milliseconds(1000);
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().mongoServerAddr = "mongodb://db.plant-network.example:27017/";
    state().connectionStatusLS = true;
    state().systemTimeSet = true;
    state().macaddr = kMac;
    state().sendDataToServer = R"({"SolderEvent":"3"})";
  }
  LogCapture log;
  // The margin is for a loaded machine; the resolver would hold each
  // look-up 20 s.
  const milliseconds slack(1500);
  int32_t count = -1;
  EXPECT_LT(timed([&] { count = getSysdataRecordCount(kMac); }),
            settings().systemOpDeadline + slack);
  EXPECT_EQ(count, 0);
  EXPECT_LT(timed(writeDB), settings().eventOpDeadline + slack) << log.text();
  EXPECT_NE(log.text().find("db.plant-network.example"), std::string::npos) << log.text();
  resetStationStateForTest();
}

TEST(DbLookupNamespace, UnansweredResolverDoesNotHoldACycle) {
  QX_SKIP_UNLESS_NETNS();
  if (std::getenv(kInnerFlag) != nullptr) GTEST_SKIP() << "already inside";
  SilentResolver ns;
  ASSERT_TRUE(ns.ok());
  auto result = ns.runSelf("DbLookupInner.*", kInnerFlag);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

// Runs only inside the namespace, started by the test below. The answer
// takes most of the budget and the address it gives never answers a SYN: the
// cycle must still end at its deadline, not a whole budget after the answer.
TEST(LateLookupInner, StalledConnectGetsWhatTheLookUpLeft) {
  if (std::getenv(kLateInnerFlag) == nullptr) GTEST_SKIP() << "runs inside a namespace only";
  resetStationStateForTest();
  settings().eventOpDeadline = milliseconds(2500);  // the connect deadline stays 20 s
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().mongoServerAddr = "mongodb://db.plant-network.example:27017/";
    state().connectionStatusLS = true;
    state().systemTimeSet = true;
    state().macaddr = kMac;
    state().sendDataToServer = R"({"SolderEvent":"3"})";
  }
  LogCapture log;
  const milliseconds took = timed(writeDB);
  std::printf("event cycle: %lld ms for a %lld ms budget\n", static_cast<long long>(took.count()),
              static_cast<long long>(settings().eventOpDeadline.count()));
  // A connect given the budget as it stood before the look-up ends some
  // kLateAnswer past the deadline; the margin is for a loaded machine.
  EXPECT_LT(took, settings().eventOpDeadline + milliseconds(1000)) << log.text();
  EXPECT_GT(took, kLateAnswer) << log.text();
  // The name was found: the connect to its address is what failed.
  EXPECT_EQ(log.text().find("Failed to resolve"), std::string::npos) << log.text();
  resetStationStateForTest();
}

TEST(LateLookupNamespace, LateAnswerLeavesTheConnectOnlyTheRest) {
  QX_SKIP_UNLESS_NETNS();
  if (std::getenv(kLateInnerFlag) != nullptr) GTEST_SKIP() << "already inside";
  LateResolver ns(kLateAnswer);
  ASSERT_TRUE(ns.ok());
  auto result = ns.runSelf("LateLookupInner.*", kLateInnerFlag);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
  EXPECT_GE(ns.answeredA(), 1);
  const size_t figure = result.output.find("event cycle: ");
  if (figure != std::string::npos) {
    const std::string line = result.output.substr(figure, result.output.find('\n', figure) - figure);
    std::printf("%s\n", line.c_str());
  }
}

}  // namespace
}  // namespace qx::test
