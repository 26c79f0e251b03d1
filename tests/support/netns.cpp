/*
 * Drives the ip command as a child process to build, use and delete two network namespaces. Each
 * call to ip goes through runCommand(), which returns the exit status with the combined output;
 * run() turns a non-zero status into a test failure, while ip(), exec() and runSelf() hand the
 * result to the caller. A namespace is entered in two ways: runInside() moves a short-lived thread
 * of this process, exec() and runSelf() start a new process.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace qx::test {
namespace {

std::string ipBinary() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

NetnsPair::CommandResult runCommand(const std::vector<std::string>& args) {
  NetnsPair::CommandResult r;
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return r;
  }
  char buf[1024];
  // The output is read to its end before waitpid: a child that prints more than the pipe holds
  // would block in write, and waiting for it first would never return.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal keeps the initial -1; a failed execv shows up as 127.
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

std::string uniqueName(const char* role) {
  // The process id keeps test programs running side by side apart, the counter separates names
  // within one: in process 812 the first pair is qxid-812-0-box and qxid-812-1-peer.
  static std::atomic<int> counter{0};
  return "qxid-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + role;
}

}  // namespace

std::optional<std::string> NetnsPair::unavailableReason() {
  if (::geteuid() != 0) return "not running as root";
  if (ipBinary().empty()) return "no ip command";
  CommandResult r = ip({"netns", "list"});
  if (r.status != 0) return "`ip netns list` failed: " + r.output;
  return std::nullopt;
}

NetnsPair::CommandResult NetnsPair::ip(const std::vector<std::string>& args) {
  std::vector<std::string> full = {ipBinary()};
  full.insert(full.end(), args.begin(), args.end());
  return runCommand(full);
}

bool NetnsPair::run(const std::vector<std::string>& args) {
  CommandResult r = ip(args);
  if (r.status == 0) return true;
  std::string line = "ip";
  for (const auto& a : args) line += " " + a;
  ADD_FAILURE() << line << " failed (" << r.status << "): " << r.output;
  return false;
}

NetnsPair::NetnsPair(bool withVeth) : box_(uniqueName("box")), peer_(uniqueName("peer")) {
  created_ = true;  // the destructor deletes whatever of the two exists
  bool good = run({"netns", "add", box_}) && run({"netns", "add", peer_}) &&
              run({"-n", box_, "link", "set", "lo", "up"}) &&
              run({"-n", peer_, "link", "set", "lo", "up"});
  if (good && withVeth) {
    good = run({"-n", box_, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1",
                "netns", peer_}) &&
           run({"-n", box_, "link", "set", "veth0", "address", kMac}) &&
           run({"-n", box_, "addr", "add", std::string(kAddress) + "/24", "dev", "veth0"}) &&
           run({"-n", box_, "link", "set", "veth0", "up"}) &&
           run({"-n", peer_, "link", "set", "veth1", "up"});
  }
  ok_ = good;
}

NetnsPair::~NetnsPair() {
  if (!created_) return;
  // Deleting the box namespace also removes the veth pair.
  for (const auto& ns : {box_, peer_}) {
    struct stat st {};
    if (::stat(("/run/netns/" + ns).c_str(), &st) == 0) ip({"netns", "del", ns});
  }
}

NetnsPair::CommandResult NetnsPair::exec(const std::string& ns,
                                         const std::vector<std::string>& command) {
  std::vector<std::string> args = {"netns", "exec", ns};
  args.insert(args.end(), command.begin(), command.end());
  return ip(args);
}

bool NetnsPair::runInside(const std::string& ns, const std::function<void()>& fn) {
  bool entered = false;
  // setns changes only the calling thread, so the caller stays in its own namespace. A socket that
  // fn opens still belongs to ns after this thread has ended.
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) fn();
  });
  t.join();
  if (!entered) ADD_FAILURE() << "cannot enter network namespace " << ns;
  return entered;
}

NetnsPair::CommandResult NetnsPair::runSelf(const std::string& ns, const std::string& filter,
                                            const char* innerFlag) {
  char self[4096];
  // readlink adds no terminating zero, so one byte of the buffer is kept for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot read /proc/self/exe";
    return {};
  }
  self[n] = '\0';
  ::setenv(innerFlag, "1", 1);
  // The new process inherits the flag through ip. Meanwhile it is set for this whole process, so
  // no other thread should be using the environment.
  auto result = exec(ns, {self, "--gtest_filter=" + filter});
  ::unsetenv(innerFlag);
  return result;
}

}  // namespace qx::test
