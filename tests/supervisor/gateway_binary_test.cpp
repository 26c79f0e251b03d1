// The real qxgate binary under a sandbox root, with a pseudo-terminal as the
// station. These runs use the binary's own durations (the 2-s wake pause).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "common/os_error.h"
#include "support/date_shim.h"
#include "support/gateway_process.h"
#include "support/pty_pair.h"
#include "support/sandbox_root.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Start-up may be slow under the sanitizers; the wake pause itself is 2 s.
constexpr auto kStartTimeout = 20s;

class GatewayBinary : public ::testing::Test {
 protected:
  std::unique_ptr<test::GatewayProcess> start() {
    return std::make_unique<test::GatewayProcess>(
        test::GatewayOptions{.env = {{"QXGATE_ROOT", root_.path()},
                                     // Loopback only: nothing here may reach a real time server.
                                     {"QXGATE_NTP_SERVER", "127.0.0.1:9"}},
                             .pathPrefix = date_.dir()});
  }

  // Reads the wake handshake on the station's side: 'S', then 'W' at least
  // the 2-s wake pause later.
  static void expectHandshake(test::PtyPair& pty) {
    ASSERT_EQ(pty.readFromGateway(1, kStartTimeout), "S");
    const auto sleepSeen = Clock::now();
    ASSERT_EQ(pty.readFromGateway(1, 5s), "W");
    EXPECT_GE(Clock::now() - sleepSeen, 1950ms);
  }

  test::SandboxRoot root_;
  test::DateShim date_;
};

TEST_F(GatewayBinary, WakesTheStationWritesItsVersionAndRecoversFromAHangUp) {
  root_.makeDir("/media/data");
  auto first = std::make_unique<test::PtyPair>();
  root_.symlink(first->slavePath(), "/dev/ttyUSB0");
  const mode_t mask = ::umask(0);
  ::umask(mask);

  auto gw = start();
  expectHandshake(*first);

  EXPECT_EQ(root_.readFile("/media/data/ver.txt"), "MDB.1.67");
  struct stat st;
  ASSERT_EQ(::stat(root_.resolve("/media/data/ver.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);

  // The adapter is unplugged and comes back as ttyUSB2.
  first->closeMaster();
  root_.remove("/dev/ttyUSB0");
  ASSERT_TRUE(gw->waitForLine("Serial port error", 30s)) << gw->output();
  auto second = std::make_unique<test::PtyPair>();
  root_.symlink(second->slavePath(), "/dev/ttyUSB2");
  expectHandshake(*second);
  EXPECT_EQ(gw->countLines("Serial port error"), 1) << gw->output();
}

TEST_F(GatewayBinary, MissingDataFolderGivesOneErrorLineAndThePortStillOpens) {
  test::PtyPair pty;
  root_.symlink(pty.slavePath(), "/dev/ttyUSB0");

  auto gw = start();
  expectHandshake(pty);

  const std::string line =
      "open /media/data/ver.txt: " + errnoText(ENOENT);
  EXPECT_EQ(gw->countLines(line), 1) << gw->output();
  EXPECT_FALSE(root_.exists("/media/data"));
}

}  // namespace
}  // namespace qx
