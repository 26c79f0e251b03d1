// Captures the console log in-process for the lifetime of the object.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace qx::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text();                // everything written so far
  std::vector<std::string> lines();  // split at "\n" (the last, unterminated part dropped)
  void clear();
  // Waits until a line equal to `line` has been written; false on timeout.
  bool waitForLine(const std::string& line, std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace qx::test
