// The board: which notes wake the status thread at once, and the figures a
// snapshot derives (last byte, oldest waiting record).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "status/status_board.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// Whether `note` moves the change counter (what wakes the status thread).
template <class F>
bool wakes(StatusBoard& b, F note) {
  const uint64_t before = b.changes();
  note();
  return b.changes() != before;
}

TEST(StatusBoard, LinkDatabaseAndClockChangesWakeTheWriterOtherFiguresDoNot) {
  StatusBoard b;
  EXPECT_TRUE(wakes(b, [&] { b.noteLink(true, "/dev/ttyUSB0"); }));
  EXPECT_FALSE(wakes(b, [&] { b.noteLink(true, "/dev/ttyUSB0"); }));
  EXPECT_TRUE(wakes(b, [&] { b.noteLink(true, "/dev/ttyUSB1"); }));  // replugged elsewhere
  EXPECT_TRUE(wakes(b, [&] { b.noteLink(false, "/dev/ttyUSB1"); }));
  EXPECT_FALSE(wakes(b, [&] { b.noteStationBytes(2048); }));
  EXPECT_FALSE(wakes(b, [&] { b.noteJointsDecoded(1); }));

  // The first cycle's outcome is a change; the same outcome again is not.
  EXPECT_TRUE(wakes(b, [&] { b.noteDatabaseCycle("qxdata", true, true, std::nullopt); }));
  EXPECT_FALSE(wakes(b, [&] { b.noteDatabaseCycle("qxdata", true, true, std::nullopt); }));
  EXPECT_TRUE(wakes(b, [&] { b.noteDatabaseCycle("qxdata", false, false, "refused"); }));
  EXPECT_FALSE(wakes(b, [&] { b.noteDatabaseCycle("", false, false, "refused again"); }));
  EXPECT_TRUE(wakes(b, [&] { b.noteClockSet(ClockSource::Ntp); }));

  StatusSnapshot s = b.snapshot();
  EXPECT_FALSE(s.linkUp);
  EXPECT_EQ(s.port, "/dev/ttyUSB1");
  EXPECT_EQ(s.bytesRead, 2048u);
  EXPECT_EQ(s.jointsDecoded, 1u);
  EXPECT_EQ(s.storedByCollection["qxdata"], 2u);
  EXPECT_EQ(s.storedByCollection.count(""), 0u);  // a failed cycle names no collection
  EXPECT_EQ(s.databaseAnswered, false);
  EXPECT_EQ(s.databaseLastError, "refused again");
  EXPECT_TRUE(s.databaseLastAnswerAt.has_value());  // kept from the earlier answer
  EXPECT_EQ(s.clockSource, ClockSource::Ntp);
}

TEST(StatusBoard, WaitForChangeReturnsOnAChangeAndOnStop) {
  StatusBoard b;
  const uint64_t seen = b.changes();
  std::thread noter([&] {
    std::this_thread::sleep_for(50ms);
    b.noteLink(true, "/dev/ttyUSB0");
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_NE(b.waitForChange(seen, 60s), seen);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  noter.join();

  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    b.stop();
  });
  b.waitForChange(b.changes(), 60s);
  EXPECT_TRUE(b.stopping());
  stopper.join();
}

TEST(StatusBoard, SnapshotDerivesAgesFromTheLastByteAndTheOldestWaitingRecord) {
  StatusBoard b;
  StatusSnapshot s = b.snapshot();
  EXPECT_FALSE(s.secondsSinceLastByte.has_value());
  EXPECT_FALSE(s.oldestWaitingSeconds.has_value());

  b.noteStationBytes(4);
  struct Case {
    OutboxFigures figures;
    std::optional<double> lo, hi;
  };
  // The outbox tells how long its oldest record has waited; the board
  // passes it on while records wait.
  const Case cases[] = {
      {{3, 90.0, 0, 0, ""}, 90.0, 90.0},
      {{0, 90.0, 0, 0, ""}, std::nullopt, std::nullopt},  // nothing waits: no age
      {{1, std::nullopt, 0, 0, ""}, std::nullopt, std::nullopt},  // unreadable: no age
  };
  for (const Case& c : cases) {
    b.setOutboxProvider([f = c.figures] { return f; });
    s = b.snapshot();
    ASSERT_TRUE(s.secondsSinceLastByte.has_value());
    EXPECT_GE(*s.secondsSinceLastByte, 0.0);
    EXPECT_EQ(s.outbox.waiting, c.figures.waiting);
    ASSERT_EQ(s.oldestWaitingSeconds.has_value(), c.lo.has_value());
    if (c.lo) {
      EXPECT_GE(*s.oldestWaitingSeconds, *c.lo);
      EXPECT_LE(*s.oldestWaitingSeconds, *c.hi);
    }
  }
}

}  // namespace
}  // namespace qx
