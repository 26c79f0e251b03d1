// The status board: the figures the status files report, noted by the threads
// that know them and read by the status thread.
//
// Every call takes the board's own mutex for a few assignments and returns;
// none blocks on I/O, none takes the state lock, so the acquisition thread may
// note its reads here. The outbox figures are not noted but asked for: the
// status thread calls the installed provider (never under the board's mutex).
//
// A change of the station link, of the database's reachability or of the clock
// source, and a clock set-up that failed, wake the status thread at once
// (waitForChange); other figures are picked up by its next periodic write.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/line_path.h"
#include "common/settings.h"

namespace qx {

using SysTime = std::chrono::system_clock::time_point;

// What the outbox holds, as its provider reports it.
struct OutboxFigures {
  int64_t waiting = 0;               // records waiting for the database, in memory too
  // How long the oldest waiting record has waited (by the monotonic clock:
  // a step of the wall clock does not move it).
  std::optional<double> oldestAgeSeconds;
  int64_t setAside = 0;              // records the server refused for good, kept aside
  int64_t inMemory = 0;              // waiting in memory only: the file cannot take them
  std::string fileProblem;           // why not, while some do
  int64_t storedWithUnsetClock = 0;  // delivered records stamped while the clock was unset
  int64_t timeCorrected = 0;         // delivered records so stamped that were given their true time
};
using OutboxFiguresProvider = std::function<OutboxFigures()>;

enum class ClockSource { Unset, Ntp, Server };
const char* clockSourceName(ClockSource s);  // "unset", "ntp", "server"

// Everything the status files show, taken at one instant.
struct StatusSnapshot {
  std::string version;
  SysTime startedAt{};
  SysTime takenAt{};

  bool linkUp = false;
  std::string port;                                // box path, "" before any open
  std::optional<double> secondsSinceLastByte;      // none before the first byte
  uint64_t bytesRead = 0;

  uint64_t jointsDecoded = 0;
  // Records stored while stamped with the box's clock unset (the live
  // cycles' count plus the outbox's).
  uint64_t storedWithUnsetClock = 0;
  // Records stored that were stamped while the clock was unset and given
  // their true time once it was set (the live cycles' count plus the
  // outbox's); they do not count as stored with the clock unset.
  uint64_t timeCorrected = 0;
  uint64_t jointsDroppedLinkLoss = 0;              // joints in progress when the line broke
  std::map<std::string, uint64_t> storedByCollection;  // every known collection, 0 included

  OutboxFigures outbox;
  std::optional<double> oldestWaitingSeconds;      // none when nothing waits

  std::optional<bool> databaseAnswered;            // none before the first cycle
  std::optional<SysTime> databaseLastAnswerAt;
  std::optional<std::string> databaseLastError;    // masked driver text
  std::optional<SysTime> databaseLastErrorAt;

  ClockSource clockSource = ClockSource::Unset;
  std::optional<SysTime> clockSetAt;
  std::optional<std::string> clockLastError;       // why the last set-up left the clock unset
  std::optional<SysTime> clockLastErrorAt;
  uint64_t clockSetFailures = 0;                   // set-ups that left the clock unset

  uint64_t logLinesDropped = 0;                    // standard output took none (logLinesDropped())
};

class StatusBoard {
 public:
  StatusBoard();

  // The station's port opened (`up`, `port` its box path) or failed/closed.
  void noteLink(bool up, const std::string& port);
  // `n` bytes came from the station now.
  QX_LINE_PATH void noteStationBytes(size_t n);
  // `n` joint records were handed to the writers.
  void noteJointsDecoded(int n);
  // A joint in progress was dropped because the station's line broke.
  void noteJointDroppedAtLinkLoss();
  // A record stamped while the clock was unset was stored now by its cycle.
  void noteStoredWithUnsetClock();
  // A record stamped while the clock was unset was stored now by its cycle
  // with its true time.
  void noteTimeCorrected();
  // A database cycle ended: `answered` when the server answered it (stored or
  // refused the document); `stored` how many records of `collection` it put
  // on the server; `error` the masked error text when the cycle failed.
  void noteDatabaseCycle(const std::string& collection, bool answered, int64_t stored,
                         const std::optional<std::string>& error);
  // The clock was set from `source`, now.
  void noteClockSet(ClockSource source);
  // A clock set-up ended, now, with the clock still unset, for `reason`.
  void noteClockFailure(const std::string& reason);
  // Lists `collection` among the stored-record counters from the start (at 0).
  void declareCollection(const std::string& collection);

  // Installed once the outbox exists (start-up: the board sits below the
  // outbox; status_board_test installs figures of its own); until then the
  // outbox figures are 0.
  void setOutboxProvider(OutboxFiguresProvider provider);

  // The figures now, the outbox's from its provider (called without the
  // board's mutex; it may touch the outbox's file).
  StatusSnapshot snapshot();

  // A counter that moves on every change that calls for a write at once.
  uint64_t changes();
  // Waits until changes() differs from `seen` or `timeout` passes, or stop()
  // is called. Returns the current changes().
  uint64_t waitForChange(uint64_t seen, Millis timeout);
  void stop();           // wakes every waiter for good
  bool stopping();

  // Tests only: back to the start values (start time now, no provider).
  void resetForTest();

 private:
  void changed();  // REQUIRES: mu_ held

  std::mutex mu_;
  std::condition_variable cv_;
  StatusSnapshot s_;  // the figures noted (outbox and times of taking unset)
  // Noted on every read of the station, so kept apart from mu_: the steady
  // clock's count at the last byte (kNoByte: none yet) and the bytes read.
  static constexpr int64_t kNoByte = INT64_MIN;
  std::atomic<int64_t> lastByteTicks_{kNoByte};
  std::atomic<uint64_t> bytesRead_{0};
  OutboxFiguresProvider provider_;
  uint64_t changes_ = 0;
  bool stopping_ = false;
};

// The process's board.
QX_LINE_PATH StatusBoard& statusBoard();

// The version the status reports, the project's version ("1.67").
const char* statusVersion();

}  // namespace qx
