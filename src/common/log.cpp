#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace qx {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

LogSink& sink() {
  static LogSink s;
  return s;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void logText(std::string_view text) {
  std::lock_guard<std::mutex> lk(sinkMutex());
  if (sink()) {
    sink()(text);
  } else {
    writeAll(STDOUT_FILENO, text);
  }
}

void setLogSink(LogSink s) {
  std::lock_guard<std::mutex> lk(sinkMutex());
  sink() = std::move(s);
}

}  // namespace qx
