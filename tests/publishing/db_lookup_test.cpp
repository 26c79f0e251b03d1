// The database host's name look-up is part of the cycle's budget: in a
// network namespace whose resolver never answers, a count and an event cycle
// each end within their deadline.
// The test runs this executable again inside the namespace
// (support/silent_resolver.h).

#include <chrono>
#include <cstdlib>

#include "publishing/writers.h"
#include "publishing_fixture.h"
#include "support/netns.h"
#include "support/silent_resolver.h"

namespace qx::test {
namespace {

using namespace std::chrono;

constexpr const char* kInnerFlag = "QX_TEST_INSIDE_SILENT_RESOLVER";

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

}  // namespace
}  // namespace qx::test
