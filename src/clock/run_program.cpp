#include "clock/run_program.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "common/os_error.h"

namespace qx {
namespace {

std::string searchPath() {
  if (const char* p = std::getenv("PATH")) return p;
  size_t n = confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "";
  std::string s(n, '\0');
  confstr(_CS_PATH, s.data(), n);
  s.resize(n - 1);
  return s;
}

// The first line of what the program wrote to its standard error, at most
// kMaxErrorText bytes, with blanks around it removed; "" when it wrote nothing.
constexpr size_t kMaxErrorText = 200;
std::string firstLineOf(int fd) {
  char buf[kMaxErrorText];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return "";
  std::string text(buf, static_cast<size_t>(n));
  text = text.substr(0, text.find('\n'));
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// `e` with the program's own complaint appended: "exit status 1 (date:
// cannot set date: Operation not permitted)".
Error withComplaint(std::string e, int errFd) {
  const std::string complaint = firstLineOf(errFd);
  if (!complaint.empty()) e += " (" + complaint + ")";
  return Error{std::move(e)};
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

PathLookup lookPath(const std::string& name) {
  const std::string dirs = searchPath();
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return PathLookup{candidate, std::nullopt};
  }
  return PathLookup{"", Error{"exec: \"" + name + "\": executable file not found in $PATH"}};
}

MaybeError runProgram(const std::string& path, const std::vector<std::string>& args) {
  // Everything the child needs is prepared before fork(): after it, only
  // async-signal-safe calls are allowed in a multi-threaded process.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return osError("open", "/dev/null", errno);
  // The program's standard error goes to a file in memory, read after it
  // ended for the error value only: a pipe could fill and hold the program.
  int errFd = ::memfd_create("qx-program-stderr", MFD_CLOEXEC);
  if (errFd < 0) {
    int e = errno;
    ::close(devNull);
    return syscallError("memfd_create", e);
  }
  // The child reports a failed exec through this pipe; a successful exec
  // closes it (close-on-exec) and the parent reads end of file.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(devNull);
    ::close(errFd);
    return syscallError("pipe2", e);
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    ::execv(path.c_str(), argv.data());
    int e = errno;
    ssize_t ignored = ::write(report[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  int forkErrno = errno;
  ::close(report[1]);
  ::close(devNull);
  if (pid < 0) {
    ::close(report[0]);
    ::close(errFd);
    return syscallError("fork", forkErrno);
  }

  int execErrno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &execErrno, sizeof execErrno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);

  MaybeError outcome;
  if (got == static_cast<ssize_t>(sizeof execErrno)) {
    outcome = osError("fork/exec", path, execErrno);
  } else if (waited < 0) {
    outcome = syscallError("waitpid", errno);
  } else if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) {
      outcome = withComplaint("exit status " + std::to_string(WEXITSTATUS(status)), errFd);
    }
  } else if (WIFSIGNALED(status)) {
    outcome = withComplaint("killed by signal " + std::to_string(WTERMSIG(status)), errFd);
  } else {
    outcome = Error{"exit status unknown"};
  }
  ::close(errFd);
  return outcome;
}

}  // namespace qx
