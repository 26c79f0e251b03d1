#include "common/log.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <mutex>
#include <string>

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

thread_local const char* threadName = "main";

}  // namespace

void setThreadName(const char* name) {
  threadName = name;
  std::string os = std::string("qx-") + name;
  os.resize(std::min<size_t>(os.size(), 15));  // the kernel keeps 15 bytes
  pthread_setname_np(pthread_self(), os.c_str());
}

bool logThreadMarks() {
  static const bool marks = [] {
    const char* v = std::getenv("QXGATE_LOG_THREADS");
    return v != nullptr && *v != '\0';
  }();
  return marks;
}

void logText(std::string_view text) {
  std::string marked;
  if (logThreadMarks()) {
    // Each line of `text` (a formatted line may hold several) gets the mark.
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      end = end == std::string_view::npos ? text.size() : end + 1;
      marked.append(threadName).append("| ").append(text.substr(start, end - start));
      start = end;
    }
    text = marked;
  }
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
