// What the outbox is told when it is made, and what it is given to keep.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "common/settings.h"

namespace qx {

struct OutboxOptions {
  std::string path;       // host path of the SQLite file
  int64_t limitBytes = 0;  // the files on flash, together
  Millis retryPause{};    // after a failed delivery attempt
  // The most records, and bytes of documents, sent in one cycle (at least
  // one record goes, however large).
  size_t batchRecords = 500;
  int64_t batchBytes = 2 << 20;
  int64_t memoryLimitBytes = 4 << 20;  // records waiting in memory while the file cannot take them
  // How often an idle delivery thread looks whether another program
  // (qxgate-outbox release) gave the file records to send (one read of the
  // file's change counter); a writer asking holding() looks too.
  Millis rescanInterval{1'000};
  // A record that has waited this long and fails again is set aside with
  // its last error, so none waits for ever.
  Millis giveUpAfter{86'400'000};
  // The time set-aside records and moved-aside files are stamped with.
  std::function<int64_t()> nowSeconds{};  // unset: the system clock
  // Called on the delivery thread, without the outbox's lock, before a batch
  // holding records of this run stamped while the clock was unset goes to
  // the server while such records must still wait (common/clock_step.h): it
  // looks whether the server answers and, when it does, has the clock set-up
  // run at once and waits for its end. False when the server did not answer:
  // the attempt fails and is tried again after the retry pause. Unset: such
  // records go as they are (corrected once the clock is set).
  std::function<bool()> awaitClock{};
};

// The time of nowSeconds, or of the system clock when it is unset.
inline int64_t outboxNow(const OutboxOptions& options) {
  return options.nowSeconds ? options.nowSeconds() : static_cast<int64_t>(std::time(nullptr));
}

// One document to keep: its BSON bytes, its printed id, and when the
// record was made (by the monotonic clock: how long it waits).
struct KeepDoc {
  std::vector<uint8_t> doc;
  std::string idText;
  std::chrono::steady_clock::time_point madeAt{};  // its stamp's monotonic time
  bool clockUnset = false;  // stamped while the box's clock was not yet set
  int32_t zoneOffset = 0;   // the zone offset of its stamp (seconds east of UTC)
  // Kept while the writer's own cycle of it runs: not sent until that cycle
  // has ended (Outbox::liveCycleEnded), and not at all when it stored it.
  bool live = false;
};

}  // namespace qx
