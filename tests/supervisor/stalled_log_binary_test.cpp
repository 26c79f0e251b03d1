// The real binary at line rate while the reader of its standard output stops
// reading for a while (a stuck journald, a paused pipe): the station's line
// is still read, every joint is stored, and the log says how many of its own
// lines it dropped.
#include <bson/bson.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway_process.h"
#include "support/jongodb_server.h"
#include "support/station_rig.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = 60s;  // start-up and cycles may be slow under the sanitizers

// The station on the pty's master at 11,000 bytes a second: a joint a second
// (start, 20 sample pairs, count, end) between model words (P39, each of
// which the gateway logs in five lines) and a parameter it ignores. Like a
// real station it does not wait for the gateway: what the line has not
// taken stays in a buffer of the station's own (8 s of line here, far more
// than a real station's, so that a slow machine is not taken for a stalled
// gateway), and what does not fit there is dropped.
class LineRateStation {
 public:
  explicit LineRateStation(int master) : master_(master) {
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~LineRateStation() { stop(); }

  // Ends after the joint under way, once the line has taken every byte (or
  // has taken none for 30 s).
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int jointsSent() const { return joints_; }
  size_t droppedBytes() const { return dropped_; }

 private:
  static constexpr size_t kRate = 11'000, kSlack = 8 * kRate;

  void send(const std::string& text) {
    if (pending_.size() + text.size() > kSlack) {
      dropped_ += text.size();
    } else {
      pending_ += text;
    }
  }

  void run() {
    const auto tick = 10ms;
    const size_t perTick = kRate / 100;
    auto due = Clock::now();
    auto lastTaken = due;
    int phase = 0, joint = 0;
    while (!stopping_ || phase != 0 || (!pending_.empty() && Clock::now() - lastTaken < 30s)) {
      if (!stopping_ || phase != 0) {
        size_t budget = perTick;
        std::string out;
        if (phase == 0) {
          ++joint;
          out = "P01:00000001\r\n";
        } else if (phase <= 40 && phase % 2 == 0) {
          out = "P31:0" + std::to_string(680 + phase) + "F\r\nP02:A0" + std::to_string(30 + phase) +
                "\r\n";
        } else if (phase == 50) {
          out = "P20:" + std::to_string(1000 + joint) + "\r\nP01:00000010\r\n";
        }
        budget -= std::min(budget, out.size());
        for (bool model = true; budget >= 16; model = !model, budget -= 16) {
          out += model ? "P39:0000000000\r\n" : "P50:0000000000\r\n";
        }
        send(out);
        if (phase == 50) joints_ = joint;
        phase = (phase + 1) % 100;
      }
      while (!pending_.empty()) {
        const ssize_t n = ::write(master_, pending_.data(), pending_.size());
        if (n <= 0) break;  // the line is full (EAGAIN): the rest waits here
        pending_.erase(0, static_cast<size_t>(n));
        lastTaken = Clock::now();
      }
      due += tick;
      std::this_thread::sleep_until(due);
    }
  }

  const int master_;
  std::string pending_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> joints_{0};
  std::atomic<size_t> dropped_{0};
  std::thread thread_;
};

std::vector<int32_t> storedJointCounts(const std::string& uri) {
  std::vector<int32_t> out;
  for (const auto& d : test::readAll(uri, "logdata", "qxdata")) {
    bson_t b = d.view();
    bson_iter_t it;
    out.push_back(bson_iter_init_find(&it, &b, "jointcount") ? bson_iter_int32(&it) : -1);
  }
  return out;
}

TEST(StalledLogGateway, EveryJointIsStoredWhileStandardOutputIsNotReadAndTheDropsAreSaid) {
  test::JongodbServer db;
  ASSERT_TRUE(db.ok());
  test::StationRig rig(db.uri());
  test::GatewayProcess gw(rig.gatewayOptions());
  ASSERT_EQ(rig.station.readFromGateway(2, kTimeout), "SW") << gw.output();

  LineRateStation station(rig.station.masterFd());
  std::this_thread::sleep_for(3s);
  // Some 35 KB of log a second: the pipe (64 KiB) and the log's queue
  // (256 KiB) are full within 10 s.
  gw.holdOutput(true);
  std::this_thread::sleep_for(20s);
  gw.holdOutput(false);
  std::this_thread::sleep_for(3s);
  station.stop();
  EXPECT_EQ(station.droppedBytes(), 0u) << "the gateway left the station's line unread";

  std::vector<int32_t> want;
  for (int n = 1; n <= station.jointsSent(); ++n) want.push_back(1000 + n);
  ASSERT_GE(want.size(), 20u);
  std::vector<int32_t> stored;
  for (const auto deadline = Clock::now() + kTimeout; Clock::now() < deadline;) {
    stored = storedJointCounts(db.uri());
    if (stored.size() >= want.size()) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(stored, want) << want.size() - std::min(want.size(), stored.size()) << " joints lost";

  const std::string tail = " lines dropped while standard output was blocked";
  auto isNotice = [&](const std::string& l) {
    if (l.rfind("Log: ", 0) != 0 || l.size() <= 5 + tail.size()) return false;
    const std::string n = l.substr(5, l.size() - 5 - tail.size());
    return l.compare(l.size() - tail.size(), tail.size(), tail) == 0 && n[0] != '0' &&
           n.find_first_not_of("0123456789") == std::string::npos;
  };
  ASSERT_TRUE(gw.waitForLineContaining(tail, kTimeout));
  // One notice for the stall; a reader slow after it (a sanitizer build)
  // may cost a few lines more, each time said the same way.
  int notices = 0;
  for (const auto& l : gw.lines()) {
    if (l.find(tail) == std::string::npos) continue;
    EXPECT_TRUE(isNotice(l)) << l;
    ++notices;
  }
  EXPECT_GE(notices, 1);
}

}  // namespace
}  // namespace qx
