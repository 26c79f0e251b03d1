/*
 * Runs a Python server script as a child process and learns its address from the child's standard
 * output. Both constructors only build an argument list; start() forks, executes it and waits for
 * the line that begins with MOCKUPDB_URI=, whose rest becomes uri_. The write end of the child's
 * standard input stays open in stdinFd_ until the destructor closes it, then kills the child and
 * reaps it.
 */
#include "support/mockupdb_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace qx::test {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kPrefix = "MOCKUPDB_URI=";

}  // namespace

MockupdbServer::MockupdbServer(Mode mode, int64_t millis) {
  const std::string script = std::string(QX_SOURCE_DIR) + "/tests/support/mockupdb_hostinfo.py";
  std::vector<std::string> args = {kPython, "-u", script};
  switch (mode) {
    case Mode::Time:
      args.push_back("time");
      args.push_back(std::to_string(millis));
      break;
    case Mode::NoSystem:
      args.push_back("nosystem");
      break;
    case Mode::Error:
      args.push_back("error");
      break;
  }
  start(std::move(args));
}

MockupdbServer::MockupdbServer(const std::string& script,
                               const std::vector<std::string>& scriptArgs) {
  std::vector<std::string> args = {kPython, "-u",
                                   std::string(QX_SOURCE_DIR) + "/tests/support/" + script};
  args.insert(args.end(), scriptArgs.begin(), scriptArgs.end());
  start(std::move(args));
}

void MockupdbServer::start(std::vector<std::string> args) {
  // The pointers in argv refer to the strings in args, so args must stay unchanged until execv.
  // The array is built before the fork so that the child need not allocate.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the executed script; the copies that dup2
  // makes do not carry the flag, so they survive execv.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "mockupdb: pipe failed";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(kPython, argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  if (pid_ < 0) {
    ::close(out[0]);
    ADD_FAILURE() << "mockupdb: fork failed";
    return;
  }

  // Read its output until the URI line, within 30 s.
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    size_t at = got.find(kPrefix);
    // A read may end in the middle of the line, so the URI is taken only once its newline is
    // there; otherwise a port could be cut short.
    size_t nl = at == std::string::npos ? at : got.find('\n', at);
    if (nl != std::string::npos) {
      uri_ = got.substr(at + std::strlen(kPrefix), nl - at - std::strlen(kPrefix));
      break;
    }
  }
  ::close(out[0]);  // the script prints nothing more
  if (uri_.empty()) ADD_FAILURE() << "mockupdb did not start; it printed: " << got;
}

MockupdbServer::~MockupdbServer() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace qx::test
