// The NTP query's deadline includes the name look-up: in a network namespace
// whose resolver never answers, the whole clock set-up ends within its bound
// and falls back to the database server's time.
//
// glibc reads the namespace's resolver only under `ip netns exec` (which
// mounts /etc/netns/NAME/resolv.conf over /etc/resolv.conf), so the test runs
// this executable again that way, with only the inner test selected.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "clock/clock_setup.h"
#include "clock_fixture.h"
#include "support/mockupdb_server.h"
#include "support/netns.h"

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
  auto result = ns.exec(ns.box(), {self, "--gtest_filter=NtpLookup.InnerSetUpEndsWithinItsBoundAndUsesServerTime"});
  ::unsetenv(kInnerFlag);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace qx::test
