/*
 * Builds a private directory tree per object and maps box paths into it through resolve(), which
 * the file operations share. activate() redirects the current process by setting QXGATE_ROOT and
 * making the sandbox re-read it. The destructor undoes that first and deletes the tree afterwards,
 * so the process is pointed elsewhere before its root disappears.
 */
#include "support/sandbox_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/sandbox.h"

namespace qx::test {

namespace fs = std::filesystem;

SandboxRoot::SandboxRoot() {
  std::string tmpl = (fs::temp_directory_path() / "qxgate-root-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated buffer rather than
  // the string's c_str().
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    // path_ stays empty, which the destructor takes as nothing to delete.
    return;
  }
  path_ = buf.data();
}

SandboxRoot::~SandboxRoot() {
  if (activated_) {
    if (hadPrevious_) {
      ::setenv("QXGATE_ROOT", previous_.c_str(), 1);
    } else {
      ::unsetenv("QXGATE_ROOT");
    }
    reloadSandboxFromEnvironment();
  }
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

std::string SandboxRoot::resolve(std::string_view boxPath) const {
  // Joined as text because the path operator / drops its left side when the right side is
  // absolute: "/tmp/r" / "/dev/x" would give "/dev/x".
  return path_ + std::string(boxPath);
}

void SandboxRoot::makeDir(std::string_view boxPath) {
  std::error_code ec;
  fs::create_directories(resolve(boxPath), ec);
  if (ec) ADD_FAILURE() << "makeDir " << boxPath << ": " << ec.message();
}

void SandboxRoot::writeFile(std::string_view boxPath, std::string_view content) {
  fs::path p = resolve(boxPath);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open also leaves the stream in a failed state, so a parent directory that could not
  // be created is reported here.
  if (!out) ADD_FAILURE() << "writeFile " << boxPath;
}

std::string SandboxRoot::readFile(std::string_view boxPath) const {
  std::ifstream in(resolve(boxPath), std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

bool SandboxRoot::exists(std::string_view boxPath) const {
  struct stat st;
  // lstat looks at the link itself, so a dangling link counts as existing.
  return ::lstat(resolve(boxPath).c_str(), &st) == 0;
}

void SandboxRoot::symlink(const std::string& target, std::string_view boxPath) {
  fs::path p = resolve(boxPath);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  // create_symlink refuses a name that is taken. Removing an absent path is no error, and each
  // call overwrites ec, so the test below sees the result of the link call.
  fs::remove(p, ec);
  fs::create_symlink(target, p, ec);
  if (ec) ADD_FAILURE() << "symlink " << boxPath << ": " << ec.message();
}

void SandboxRoot::makeFifo(std::string_view boxPath) {
  fs::path p = resolve(boxPath);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (::mkfifo(p.c_str(), 0600) != 0) {
    ADD_FAILURE() << "mkfifo " << boxPath << ": " << std::strerror(errno);
  }
}

void SandboxRoot::remove(std::string_view boxPath) {
  std::error_code ec;
  fs::remove_all(resolve(boxPath), ec);
  if (ec) ADD_FAILURE() << "remove " << boxPath << ": " << ec.message();
}

void SandboxRoot::activate() {
  // The value is saved on the first call; a second call would otherwise record this root as the
  // previous one.
  if (!activated_) {
    const char* prev = std::getenv("QXGATE_ROOT");
    // Kept apart from previous_ so that an unset variable is unset again instead of becoming an
    // empty one.
    hadPrevious_ = prev != nullptr;
    if (prev) previous_ = prev;
    activated_ = true;
  }
  ::setenv("QXGATE_ROOT", path_.c_str(), 1);
  reloadSandboxFromEnvironment();
}

}  // namespace qx::test
