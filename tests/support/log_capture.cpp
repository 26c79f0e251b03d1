/*
 * Collects logged text through a sink into one string guarded by a mutex; the readers work on
 * copies, so logging can go on while a test splits or polls them.
 */
#include "support/log_capture.h"

#include <thread>

#include "common/log.h"

namespace qx::test {

LogCapture::LogCapture() {
  setLogSink([this](std::string_view t) {
    std::lock_guard<std::mutex> lk(mu_);
    text_.append(t);
  });
}

LogCapture::~LogCapture() { setLogSink(nullptr); }

std::string LogCapture::text() {
  std::lock_guard<std::mutex> lk(mu_);
  return text_;
}

std::vector<std::string> LogCapture::lines() {
  std::string t = text();
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = t.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(t.substr(start, nl - start));
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  text_.clear();
}

// The lines are checked at least once, even with a zero timeout. A line written before the call
// also matches, unless clear() has removed it.
bool LogCapture::waitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace qx::test
