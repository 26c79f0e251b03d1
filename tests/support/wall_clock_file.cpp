/*
 * Stores a clock offset in a temporary file and builds the environment that loads the shim into a
 * child and names that file. The destructor unlinks the file, so the object should outlive the
 * child that uses it.
 */
#include "support/wall_clock_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

namespace qx::test {

WallClockFile::WallClockFile(std::chrono::system_clock::time_point startsAt) {
  using namespace std::chrono;
  char tmpl[] = "/tmp/qx-wall-clock-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) {
    ADD_FAILURE() << "wall clock file: mkstemp failed";
    return;
  }
  path_ = tmpl;
  // Negative for a start in the past: for 1970 it is minus the current Unix time, and the sum with
  // the real clock begins at 0.
  const int64_t offset = duration_cast<nanoseconds>(startsAt - system_clock::now()).count();
  // 64 bytes, the shim's mapping: the number padded as the `date` stand-in
  // writes it, blanks after.
  std::string text(64, ' ');
  char num[32];
  const int n = std::snprintf(num, sizeof num, "%24" PRId64 "\n", offset);
  // 24 columns and a newline make n 25, since a signed 64-bit number needs at most 20 characters.
  // Replacing 25 blanks by 25 characters keeps the text at 64 bytes.
  text.replace(0, static_cast<size_t>(n), num, static_cast<size_t>(n));
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ADD_FAILURE() << "wall clock file: write failed";
  }
  ::close(fd);
}

WallClockFile::~WallClockFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::vector<std::pair<std::string, std::string>> WallClockFile::env() const {
  std::string asan = "verify_asan_link_order=0";
  // Options already set are kept in front, so "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0".
  if (const char* o = std::getenv("ASAN_OPTIONS")) asan = std::string(o) + ":" + asan;
  return {
      {"LD_PRELOAD", QX_WALL_CLOCK_SHIM}, {"QX_WALL_CLOCK_FILE", path_}, {"ASAN_OPTIONS", asan}};
}

}  // namespace qx::test
