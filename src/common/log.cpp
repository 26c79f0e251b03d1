#include "common/log.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "common/log_writer.h"
#include "common/settings.h"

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

std::atomic<LogWriter*> startedWriter{nullptr};
std::terminate_handler previousTerminate = nullptr;

// Standard output's writer, started with the first line printed there. It
// is never destroyed (threads may still log while static objects are torn
// down); at exit, and on std::terminate, what it holds is written first.
LogWriter& stdoutWriter() {
  static LogWriter* writer = [] {
    auto* w = new LogWriter(STDOUT_FILENO, settings().logBufferBytes,
                            logThreadMarks() ? "log| " : "");
    startedWriter.store(w, std::memory_order_release);
    std::atexit([] { startedWriter.load(std::memory_order_acquire)->finish(); });
    previousTerminate = std::set_terminate([] {
      startedWriter.load(std::memory_order_acquire)->finish();
      if (previousTerminate) previousTerminate();
      std::abort();
    });
    return w;
  }();
  return *writer;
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
  {
    std::lock_guard<std::mutex> lk(sinkMutex());
    if (sink()) {
      sink()(text);
      return;
    }
  }
  stdoutWriter().push(text);
}

void flushLog() {
  if (LogWriter* w = startedWriter.load(std::memory_order_acquire)) w->flush();
}

uint64_t logLinesDropped() {
  LogWriter* w = startedWriter.load(std::memory_order_acquire);
  return w ? w->droppedLines() : 0;
}

void setLogSink(LogSink s) {
  std::lock_guard<std::mutex> lk(sinkMutex());
  sink() = std::move(s);
}

}  // namespace qx
