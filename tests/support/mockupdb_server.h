// A python3-mockupdb server on loopback that answers the "hostInfo" command,
// for the tests of the server-time fallback (jongodb has no "hostInfo").
// Runs tests/support/mockupdb_hostinfo.py with Debian's /usr/bin/python3.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qx::test {

class MockupdbServer {
 public:
  enum class Mode {
    Time,      // "system" starts with currentTime = millis
    NoSystem,  // a reply without "system"
    Error,     // the command is refused
  };

  // Starts the server and waits (up to 30 s) for it to listen; a failed start
  // is reported through a GoogleTest failure and ok() == false.
  explicit MockupdbServer(Mode mode, int64_t millis = 0);
  // Runs another script of tests/support with its arguments; it prints the
  // same URI line when it listens.
  MockupdbServer(const std::string& script, const std::vector<std::string>& scriptArgs);
  ~MockupdbServer();  // ends the process and waits for it
  MockupdbServer(const MockupdbServer&) = delete;
  MockupdbServer& operator=(const MockupdbServer&) = delete;

  bool ok() const { return !uri_.empty(); }
  const std::string& uri() const { return uri_; }  // "mongodb://127.0.0.1:<port>/"

 private:
  void start(std::vector<std::string> args);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::string uri_;
};

}  // namespace qx::test
