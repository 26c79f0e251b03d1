// The real qxgate binary decoding station telemetry from a pseudo-terminal,
// written in pieces cut at arbitrary points as serial reads would cut it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/date_shim.h"
#include "support/gateway_process.h"
#include "support/pty_pair.h"
#include "support/sandbox_root.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// Start-up and the record writers' first attempts (no database here) may be
// slow under the sanitizers; the wake pause itself is 2 s.
constexpr auto kTimeout = 60s;

// Writes `text` to the station's line in pieces of 1 to 12 bytes, pausing
// between them so that most pieces arrive as reads of their own.
void writeInPieces(test::PtyPair& pty, const std::string& text, unsigned seed) {
  std::mt19937 rng(seed);
  for (size_t pos = 0; pos < text.size();) {
    size_t n = std::min<size_t>(1 + rng() % 12, text.size() - pos);
    ASSERT_TRUE(pty.writeToGateway(text.substr(pos, n)));
    pos += n;
    std::this_thread::sleep_for(15ms);
  }
}

void expectHandshake(test::PtyPair& pty) {
  ASSERT_EQ(pty.readFromGateway(1, kTimeout), "S");
  ASSERT_EQ(pty.readFromGateway(1, 5s), "W");
}

// The mark of the main thread's lines (QXGATE_LOG_THREADS).
const std::string kMain = "main| ";

// Index of the first line equal to `line` at or after `from`, or -1.
int indexOf(const std::vector<std::string>& lines, const std::string& line, int from = 0) {
  for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i) {
    if (lines[i] == line) return i;
  }
  return -1;
}

TEST(TelemetryThroughTheBinary, CutTelemetryIsDecodedAndCpsRestartsTheLink) {
  test::SandboxRoot root;
  test::DateShim date;
  root.makeDir("/media/data");
  test::PtyPair pty;
  root.symlink(pty.slavePath(), "/dev/ttyUSB0");
  // Lines marked with their thread: decoding's lines are read in the main
  // thread's own order (the writer thread's cycles may fall between them).
  test::GatewayProcess gw({.env = {{"QXGATE_ROOT", root.path()},
                                   // Loopback only: no real time server.
                                   {"QXGATE_NTP_SERVER", "127.0.0.1:9"},
                                   {"QXGATE_LOG_THREADS", "1"}},
                           .pathPrefix = date.dir()});
  auto mainLines = [&gw] {
    std::vector<std::string> out;
    for (const std::string& l : gw.lines()) {
      if (l.rfind(kMain, 0) == 0) out.push_back(l.substr(kMain.size()));
    }
    return out;
  };
  expectHandshake(pty);

  // One joint on port A and the end of an A+B packet, cut anywhere; the
  // messages are dispatched once a later read begins with "P".
  writeInPieces(pty,
                "P13:QX7300CART01\r\nP01:00000001\r\nP31:0700F\r\nP02:A050\r\nP31:0705F\r\n"
                "P01:00000010\r\nP39:1100000010\r\n",
                7);
  ASSERT_TRUE(pty.waitUntilRead(kTimeout));
  ASSERT_TRUE(pty.writeToGateway("P29:0000000000\r\n"));
  ASSERT_TRUE(gw.waitForLine(kMain + "End of A+B packet messaging", kTimeout)) << gw.output();

  const std::vector<std::string> lines = mainLines();
  const int writing = indexOf(lines, "Writing message");
  const int p39 = indexOf(lines, "Value of P39 is 1100000010");
  ASSERT_GE(writing, 0) << gw.output();
  ASSERT_GT(p39, writing) << gw.output();
  const std::vector<std::string> p39Lines(lines.begin() + p39, lines.begin() + p39 + 6);
  EXPECT_EQ(p39Lines, (std::vector<std::string>{
                          "Value of P39 is 1100000010", "Trimmed bytes P39 1100000010 10",
                          "Substring P39 11", "Values QX-7300 YES", "Substring P39 10",
                          "End of A+B packet messaging"}));
  EXPECT_EQ(gw.countLines(kMain + "Writing message"), 1) << gw.output();
  EXPECT_EQ(gw.countLines(kMain + "Got CPS"), 0);

  // "CPS" at the head of a read: the link is closed, re-opened and woken.
  ASSERT_TRUE(pty.writeToGateway("CPS\r\n"));
  ASSERT_TRUE(gw.waitForLine(kMain + "Got CPS", kTimeout)) << gw.output();
  expectHandshake(pty);

  // Decoding goes on after the restart, and what was carried over before the
  // "CPS" (the P29 read above) is still dispatched.
  writeInPieces(pty, "P01:00000001\r\nP39:0100000001\r\n", 3);
  ASSERT_TRUE(pty.waitUntilRead(kTimeout));
  ASSERT_TRUE(pty.writeToGateway("P29:1000000000\r\n"));
  ASSERT_TRUE(gw.waitForLine(kMain + "Start of A+B packet messaging", kTimeout)) << gw.output();
  const std::vector<std::string> after = mainLines();
  const int cps = indexOf(after, "Got CPS");
  EXPECT_GT(indexOf(after, "Value of P39 is 0100000001", cps), cps) << gw.output();
  EXPECT_EQ(gw.countLines(kMain + "Got CPS"), 1) << gw.output();
}

}  // namespace
}  // namespace qx
