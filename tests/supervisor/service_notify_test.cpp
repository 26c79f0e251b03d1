// The real binary as systemd runs it: NOTIFY_SOCKET names a datagram socket
// the test holds, WATCHDOG_USEC a watchdog period. The gateway must say
// READY=1 once, after start-up, and then ping WATCHDOG=1 well within every
// period while it runs normally: with the station's port missing (a pass
// per retry pause) and with a station that sends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/date_shim.h"
#include "support/gateway_process.h"
#include "support/pty_pair.h"
#include "support/sandbox_root.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The watchdog period given to the binary; it pings at a quarter of it at
// most, and a pass comes at least once a second here.
constexpr auto kWatchdog = 4s;
constexpr auto kObserve = 12s;

struct Notice {
  Clock::time_point at;
  std::string text;
};

// A bound datagram socket in the sandbox, as systemd's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << std::strerror(errno);
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

  // Every datagram that arrives until `until`.
  void collect(Clock::time_point until, std::vector<Notice>& out) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) return;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n > 0) out.push_back({Clock::now(), std::string(buf, static_cast<size_t>(n))});
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// READY=1 first and once, then only WATCHDOG=1, never further apart than
// three quarters of the period (nor the last one that long before the end).
void expectSteadyPings(const std::vector<Notice>& seen, Clock::time_point end, const std::string& log) {
  ASSERT_FALSE(seen.empty()) << log;
  EXPECT_EQ(seen.front().text, "READY=1") << log;
  Clock::time_point last = seen.front().at;
  int pings = 0;
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].text, "WATCHDOG=1") << "notice " << i;
    EXPECT_LT(seen[i].at - last, kWatchdog * 3 / 4) << "gap before notice " << i << "\n" << log;
    last = seen[i].at;
    ++pings;
  }
  EXPECT_LT(end - last, kWatchdog * 3 / 4) << log;
  EXPECT_GE(pings, 4) << log;
}

class ServiceNotify : public ::testing::Test {
 protected:
  test::GatewayOptions options(const std::string& socketPath) {
    return {.env = {{"QXGATE_ROOT", root_.path()},
                    {"QXGATE_NTP_SERVER", "127.0.0.1:9"},
                    {"NOTIFY_SOCKET", socketPath},
                    {"WATCHDOG_USEC", std::to_string(
                         std::chrono::duration_cast<std::chrono::microseconds>(kWatchdog).count())}},
            .pathPrefix = date_.dir()};
  }

  test::SandboxRoot root_;
  test::DateShim date_;
};

TEST_F(ServiceNotify, ReadyOnceThenWatchdogPingsWithThePortMissing) {
  root_.makeDir("/media/data");
  root_.writeFile("/media/data/MongoS.dat", "mongodb://127.0.0.1:9");
  NotifySocket sock(root_.resolve("/notify"));
  std::vector<Notice> seen;
  test::GatewayProcess gw(options(sock.path()));
  const auto end = Clock::now() + kObserve;
  sock.collect(end, seen);
  expectSteadyPings(seen, end, gw.output());
}

TEST_F(ServiceNotify, ReadyOnceThenWatchdogPingsWhileTheStationSendsOrIsSilent) {
  // A station that sends a line every 200 ms, and one switched off: the port
  // stays open and silent, and the loop still passes (each wait for data
  // ends quiet), so the pings go on.
  for (bool sends : {true, false}) {
    SCOPED_TRACE(sends ? "station sends" : "station silent");
    root_.makeDir("/media/data");
    root_.writeFile("/media/data/MongoS.dat", "mongodb://127.0.0.1:9");
    test::PtyPair pty;
    root_.symlink(pty.slavePath(), "/dev/ttyUSB0");
    NotifySocket sock(root_.resolve(sends ? "/notify-sends" : "/notify-silent"));
    std::vector<Notice> seen;
    test::GatewayProcess gw(options(sock.path()));
    ASSERT_EQ(pty.readFromGateway(2, 30s), "SW") << gw.output();
    const auto end = Clock::now() + kObserve;
    while (Clock::now() < end) {
      if (sends) {
        ASSERT_TRUE(pty.writeToGateway("P99:idle\r\n"));
      }
      sock.collect(std::min(end, Clock::now() + 200ms), seen);
    }
    expectSteadyPings(seen, end, gw.output());
  }
}

}  // namespace
}  // namespace qx
