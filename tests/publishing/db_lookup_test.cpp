// The database host's name look-up is part of the cycle's budget: in a
// network namespace whose resolver never answers, a count and an event cycle
// each end within their deadline.
//
// glibc reads the namespace's resolver only under `ip netns exec` (which
// mounts /etc/netns/NAME/resolv.conf over /etc/resolv.conf), so the test runs
// this executable again that way, with only the inner test selected.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "publishing/writers.h"
#include "publishing_fixture.h"
#include "support/netns.h"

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
  NetnsPair ns(false);
  ASSERT_TRUE(ns.ok());
  const std::filesystem::path conf = "/etc/netns/" + ns.box();
  struct RemoveConf {  // also when the test fails
    std::filesystem::path dir;
    ~RemoveConf() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removeConf{conf};
  std::filesystem::create_directories(conf);
  // A resolver on the namespace's loopback that takes queries and never
  // answers; glibc would wait 10 s per attempt, twice.
  std::ofstream(conf / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:10 attempts:2\n";
  int silent = -1;
  ASSERT_TRUE(ns.runInside(ns.box(), [&] {
    silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(silent);
      silent = -1;
    }
  }));
  ASSERT_GE(silent, 0);
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closeSilent{silent};

  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  ::setenv(kInnerFlag, "1", 1);
  auto result = ns.exec(ns.box(), {self, "--gtest_filter=DbLookupInner.*"});
  ::unsetenv(kInnerFlag);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace qx::test
