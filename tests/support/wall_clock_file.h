// The wall clock of a child process run under the wall-clock shim
// (tests/shim/wall_clock_shim.cpp): a small file holding the offset the shim
// adds to every wall-clock reading, in nanoseconds. The monotonic clocks stay
// as they are, and this machine's clock is never touched.
//
// Usage:
//   test::WallClockFile clock(std::chrono::system_clock::time_point{});  // 1970
//   rig.date.moveShimClock(clock.path());  // `date --set` moves that clock
//   options.env.insert(options.env.end(), clock.env().begin(), clock.env().end());
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace qx::test {

class WallClockFile {
 public:
  // The child's wall clock reads `startsAt` now, and runs on from there.
  explicit WallClockFile(std::chrono::system_clock::time_point startsAt);
  ~WallClockFile();
  WallClockFile(const WallClockFile&) = delete;
  WallClockFile& operator=(const WallClockFile&) = delete;

  const std::string& path() const { return path_; }
  // The child's environment for the shim: LD_PRELOAD, the file's name and,
  // for a binary built with AddressSanitizer, leave for a library ahead of
  // its run-time.
  std::vector<std::pair<std::string, std::string>> env() const;

 private:
  std::string path_;
};

}  // namespace qx::test
