// The NTP query's deadline includes the name look-up: in a network namespace
// whose resolver never answers, the whole clock set-up ends within its bound
// and falls back to the database server's time.
//
// glibc reads the namespace's resolver only under `ip netns exec` (which
// mounts /etc/netns/NAME/resolv.conf over /etc/resolv.conf), so the test runs
// this executable again that way (support/silent_resolver.h).

#include <chrono>
#include <cstdlib>

#include "clock/clock_setup.h"
#include "clock_fixture.h"
#include "support/mockupdb_server.h"
#include "support/netns.h"
#include "support/silent_resolver.h"

namespace qx::test {
namespace {

constexpr const char* kInnerFlag = "QX_TEST_INSIDE_SILENT_RESOLVER";

class NtpLookup : public ClockTest {};

// Runs only inside the namespace, started by the test below.
TEST_F(NtpLookup, InnerSetUpEndsWithinItsBoundAndUsesServerTime) {
  if (std::getenv(kInnerFlag) == nullptr) GTEST_SKIP() << "runs inside a namespace only";
  MockupdbServer db(MockupdbServer::Mode::Time, 1607950000123);
  ASSERT_TRUE(db.ok());
  setMongoAddr(db.uri());
  root_.writeFile("/media/data/Time.dat", "\"UTC+0\"");
  ::setenv("QXGATE_NTP_SERVER", "time.plant-network.example", 1);
  reloadSandboxFromEnvironment();
  settings().ntpDeadline = std::chrono::milliseconds(1000);

  const auto t0 = std::chrono::steady_clock::now();
  initNtpSync();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);

  // The NTP deadline, then the server-time command on loopback; the margin
  // is for a loaded machine. The resolver would hold the look-up 20 s.
  EXPECT_LT(took, std::chrono::milliseconds(1000 + 2500));
  EXPECT_EQ(shim_.calls(), (std::vector<std::vector<std::string>>{{"--set", "2020-12-14 12:46:40"}}));
  EXPECT_TRUE(timeSet());
}

TEST(NtpLookupNamespace, UnansweredResolverDoesNotHoldTheClockSetUp) {
  QX_SKIP_UNLESS_NETNS();
  if (std::getenv(kInnerFlag) != nullptr) GTEST_SKIP() << "already inside";
  SilentResolver ns;
  ASSERT_TRUE(ns.ok());
  auto result = ns.runSelf("NtpLookup.InnerSetUpEndsWithinItsBoundAndUsesServerTime", kInnerFlag);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace qx::test
