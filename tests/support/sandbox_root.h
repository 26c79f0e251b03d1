// A throw-away sandbox root: a fresh temporary directory that stands in for
// "/" of the box and is removed, with everything in it, on destruction.
//
// Usage:
//   qx::test::SandboxRoot root;
//   root.makeDir("/media/data");
//   root.writeFile("/media/data/MongoS.dat", "mongodb://127.0.0.1:27017");
//   root.symlink(pty.slavePath(), "/dev/ttyUSB0");
//   root.activate();   // in-process code now resolves box paths under root
//   // or give the child process {"QXGATE_ROOT", root.path()}.
//
// Every `boxPath` argument is an absolute box path ("/dev/ttyUSB0"); it is
// resolved as path() + boxPath. Failures of the set-up calls fail the test
// (gtest ADD_FAILURE) rather than throw.
#pragma once

#include <string>
#include <string_view>

namespace qx::test {

class SandboxRoot {
 public:
  SandboxRoot();
  ~SandboxRoot();
  SandboxRoot(const SandboxRoot&) = delete;
  SandboxRoot& operator=(const SandboxRoot&) = delete;

  // The root directory itself, without a trailing slash.
  const std::string& path() const { return path_; }
  // The host path of `boxPath` under this root.
  std::string resolve(std::string_view boxPath) const;

  // Creates the directory and its missing parents.
  void makeDir(std::string_view boxPath);
  // Creates or replaces a file with exactly `content`; parents are created.
  void writeFile(std::string_view boxPath, std::string_view content);
  // The whole content of a file; "" when it cannot be read.
  std::string readFile(std::string_view boxPath) const;
  bool exists(std::string_view boxPath) const;  // without following links
  // Creates (or replaces) `boxPath` as a symbolic link to the host path `target`.
  void symlink(const std::string& target, std::string_view boxPath);
  // Creates a FIFO (named pipe) at `boxPath`; parents are created.
  void makeFifo(std::string_view boxPath);
  // Removes a file, link or whole directory tree; absent is fine.
  void remove(std::string_view boxPath);

  // Points the in-process sandbox (QXGATE_ROOT) at this root and re-reads it;
  // the destructor puts the previous value back. REQUIRES: no thread of the
  // code under test is running (the environment is not thread-safe).
  void activate();

 private:
  std::string path_;
  bool activated_ = false;
  bool hadPrevious_ = false;
  std::string previous_;
};

}  // namespace qx::test
