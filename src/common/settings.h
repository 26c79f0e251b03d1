// Durations the system runs by. The binary uses these values as they are;
// tests shorten them before they start the code under test.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/line_path.h"

namespace qx {

using Millis = std::chrono::milliseconds;

// A heartbeat timer's period: 60 s.
inline constexpr Millis HEARTBEAT_TIMEOUT{60'000};

struct Settings {
  Millis noDataTimeout{10'000};     // timer1: one read waiting this long means power off
  Millis heartbeatTimeout{HEARTBEAT_TIMEOUT};
  Millis wakePause{2'000};          // between the sleep 'S' and wake 'W' commands
  Millis openRetryPause{1'000};     // after a failed port open, before the next pass
  Millis connectDeadline{20'000};   // database connect deadline of every cycle
  Millis eventOpDeadline{20'000};   // event-record inserts
  Millis systemOpDeadline{2'000};   // sysdata inserts and counts
  Millis ntpDeadline{5'000};        // one SNTP query, name look-up included
  Millis clockRetryPause{60'000};   // after a clock set-up that left the clock unset
  Millis outboxRetryPause{5'000};   // between delivery attempts of kept records
  // A kept record the server has not taken after this long of tries is set
  // aside with its last error.
  Millis outboxGiveUpAfter{86'400'000};
  int64_t outboxLimitBytes{50 * 1024 * 1024};  // the outbox's files on flash, together
  Millis inputListingInterval{1'000};  // scanner discovery runs at most this often
  // How long one pass of the acquisition loop waits for the station's next
  // bytes. A line quiet this long has ended what it was sending: a carried
  // text that ends with a complete line is decoded then (see
  // processQuietLine). Long beside the gaps inside one burst of the station
  // (a USB serial adapter passes bytes on every 16 ms or sooner), short
  // beside the second between two joints.
  Millis lineQuietInterval{250};
  // Records waiting for the writer thread, at most (count and bytes).
  size_t writerQueueRecords{2'000};
  size_t writerQueueBytes{8 * 1024 * 1024};
  // An event record the server has not stored this long after it was built
  // is kept on flash (the outbox), whatever its cycle is doing.
  Millis durableAfter{1'000};
  Millis statusInterval{10'000};       // the status files are rewritten at least this often
  // Log text waiting for standard output, at most; past it lines are dropped.
  size_t logBufferBytes{256 * 1024};
};

// The process-wide settings. REQUIRES: changed only before the threads that
// read them are started (tests), never while the system runs.
QX_LINE_PATH Settings& settings();

inline constexpr int SENDMESSAGEQUEUESIZE = 10;
inline constexpr int STAGE1QUEUESIZE = 40;

}  // namespace qx
