/*
 * Starts a program with a prepared environment and its standard output on a pipe, and lets a test
 * wait for lines in what it prints. A reader thread appends the output to one string under a mutex
 * and signals a condition variable; the waiting methods search that string again after each
 * signal. Stopping releases a held reader, kills and reaps the child, and then joins the reader,
 * which ends when the pipe has no writer left.
 */
#include "support/gateway_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

extern char** environ;

namespace qx::test {

GatewayProcess::GatewayProcess(GatewayOptions options) {
  // Everything the child needs is built before it starts: between fork and
  // exec only async-signal-safe work is allowed.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : options.env) env[k] = v;
  // The prefix is applied after options.env, so it also goes in front of a PATH given there:
  // "/shim" and "/usr/bin" become "/shim:/usr/bin".
  if (!options.pathPrefix.empty()) {
    auto it = env.find("PATH");
    env["PATH"] = options.pathPrefix + (it != env.end() ? ":" + it->second : "");
  }
  std::vector<std::string> envStrings;
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // These pointers refer into envStrings, which must not grow or change from here until the spawn;
  // the same holds for argv and argStrings.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{options.binary};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  // Both ends close on exec, but the copy that dup2 makes on standard output does not carry that
  // flag, so the child keeps just that one.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's own pid, which is what lets stop() signal
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and default handlers keep the child from inheriting signals that the test runner
  // blocks or ignores.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << options.binary << ": " << std::strerror(rc);
    ::close(fds[0]);
    return;
  }
  pid_ = pid;
  // The parent's write end is closed by now; if it were open, the reader would never see the end
  // of the output.
  reader_ = std::thread([this, fd = fds[0]] { readOutput(fd); });
}

GatewayProcess::~GatewayProcess() {
  stop();
}

void GatewayProcess::readOutput(int fd) {
  char buf[4096];
  for (;;) {
    {
      // The hold is checked before each read, so a read already waiting when the hold begins can
      // still add one more chunk.
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [this] { return !held_; });
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lk(mu_);
    output_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

void GatewayProcess::holdOutput(bool hold) {
  std::lock_guard<std::mutex> lk(mu_);
  held_ = hold;
  cv_.notify_all();
}

void GatewayProcess::stop() {
  holdOutput(false);  // the reader must see the end of the output to end
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);  // the whole group: helpers the gateway ran go too
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Clearing the pid makes a second call skip the kill, which could otherwise hit an unrelated
    // process that got the same number.
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

std::string GatewayProcess::output() {
  std::lock_guard<std::mutex> lk(mu_);
  return output_;
}

std::vector<std::string> GatewayProcess::lines() {
  std::string t = output();
  std::vector<std::string> out;
  size_t start = 0;
  // Text after the last newline is left out: "a\nb" gives just "a".
  for (size_t nl; (nl = t.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(t.substr(start, nl - start));
  }
  return out;
}

int GatewayProcess::countLines(const std::string& line) {
  int n = 0;
  for (const auto& l : lines()) n += (l == line);
  return n;
}

// Each round counts from the start of the output, so lines printed before the call count too. The
// search comes before the deadline check, which gives output that arrived at the last moment one
// more look. The lock is held from the search to the wait, so no append can slip in between
// unnoticed.
bool GatewayProcess::waitForLine(const std::string& line, std::chrono::milliseconds timeout,
                                 int occurrence) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    int n = 0;
    size_t start = 0;
    for (size_t nl; (nl = output_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (output_.compare(start, nl - start, line) == 0 && ++n >= occurrence) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_until(lk, deadline);
  }
}

bool GatewayProcess::waitForLineContaining(const std::string& part,
                                           std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    size_t start = 0;
    for (size_t nl; (nl = output_.find('\n', start)) != std::string::npos; start = nl + 1) {
      // Cutting out the line first keeps a match from running across a newline.
      if (output_.substr(start, nl - start).find(part) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_until(lk, deadline);
  }
}

}  // namespace qx::test
