// Runs the real qxgate binary as a child process and captures its log.
//
// Usage:
//   qx::test::GatewayProcess gw({.env = {{"QXGATE_ROOT", root.path()}},
//                                .pathPrefix = shimDir});
//   ASSERT_TRUE(gw.waitForLine("Serial port error", 5s));
//   EXPECT_EQ(gw.countLines("Serial port error"), 1);
//
// The child inherits this process's environment with `env` laid over it, and
// PATH = pathPrefix + ":" + PATH when a prefix is given. Its standard output is
// read on a thread of its own; standard error is inherited (sanitizer reports
// show in the test's output). The child runs in a process group of its own;
// stop() and the destructor kill the whole group with SIGKILL and reap it, so
// nothing outlives the test even when it fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qx::test {

struct GatewayOptions {
  std::vector<std::pair<std::string, std::string>> env{};  // set (or replace) in the child
  std::string pathPrefix{};                                // directory put first on PATH
  std::string binary = QX_BINARY_PATH;
  std::vector<std::string> args{};
};

class GatewayProcess {
 public:
  explicit GatewayProcess(GatewayOptions options);  // starts the child at once
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Kills the process group, reaps the child and collects the last output.
  // Idempotent.
  void stop();

  // Wait until the `occurrence`-th line equal to `line` has been printed.
  bool waitForLine(const std::string& line, std::chrono::milliseconds timeout, int occurrence = 1);
  // Wait until a line containing `part` has been printed.
  bool waitForLineContaining(const std::string& part, std::chrono::milliseconds timeout);

  // While held, the child's standard output is not read: once the pipe is
  // full the child's writes to it wait, as with a reader that has stopped.
  void holdOutput(bool hold);

  std::vector<std::string> lines();  // complete lines printed so far
  std::string output();              // everything printed so far
  int countLines(const std::string& line);

 private:
  void readOutput(int fd);

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool held_ = false;
};

}  // namespace qx::test
