// The status thread: writes status.json and qxgate.prom from the board every
// interval (settings().statusInterval, 10 s) and at once when the board
// reports a change (station link, database reachability, clock).
//
//   /run/qxgate/status.json                         always (the folder, and /run,
//                                                   made when missing)
//   /var/lib/prometheus/node-exporter/qxgate.prom   only while that folder exists
//
// Both under the sandbox root when one is set. Each is replaced atomically. A
// file that cannot be written prints "Status not written: <error>" once, and
// again only when the error changes after a success or another error.
#pragma once

#include <optional>
#include <string>
#include <thread>

#include "common/settings.h"
#include "status/status_board.h"

namespace qx {

inline constexpr const char* kStatusDirBoxPath = "/run/qxgate";
inline constexpr const char* kStatusJsonBoxPath = "/run/qxgate/status.json";
inline constexpr const char* kPromDirBoxPath = "/var/lib/prometheus/node-exporter";
inline constexpr const char* kPromFileBoxPath = "/var/lib/prometheus/node-exporter/qxgate.prom";

class StatusThread {
 public:
  // Starts the thread; its first write comes at once.
  StatusThread(StatusBoard& board, Millis interval);
  ~StatusThread();  // stops the board's waits and joins
  StatusThread(const StatusThread&) = delete;
  StatusThread& operator=(const StatusThread&) = delete;

 private:
  void run();
  void writeFiles();
  void report(std::optional<std::string>& last, const std::optional<std::string>& now);

  StatusBoard& board_;
  Millis interval_;
  std::optional<std::string> jsonError_, promError_;  // the status thread's own
  std::thread thread_;
};

// The process's status thread on statusBoard(); runs for the life of the process.
void startStatusThread();

}  // namespace qx
