// A stand-in for the system's `date` command, so that no test ever sets this
// machine's clock.
//
// The constructor creates a temporary directory holding an executable `date`
// script that appends its arguments to a file and exits with a chosen status,
// and puts that directory first on this process's PATH; the destructor puts
// PATH back and removes the directory. For a child process, pass dir() as its
// PATH prefix instead.
//
// DateShim::Missing() makes PATH hold only an empty directory, so that `date`
// cannot be found at all (the real one included).
#pragma once

#include <string>
#include <vector>

namespace qx::test {

class DateShim {
 public:
  // REQUIRES (both): no other thread reads the environment meanwhile.
  DateShim();
  static DateShim Missing();
  ~DateShim();
  DateShim(DateShim&& o) noexcept;
  DateShim(const DateShim&) = delete;
  DateShim& operator=(const DateShim&) = delete;
  DateShim& operator=(DateShim&&) = delete;

  const std::string& dir() const { return dir_; }
  // The exit status of later runs (0 at first).
  void setExitStatus(int status);
  // Later runs print `complaint` on their standard error and exit with
  // `status`, as the real `date` does without the right to set the clock.
  void failWith(int status, const std::string& complaint);
  // Later successful runs with "--set" also move the wall clock of a program
  // under the wall-clock shim (tests/shim) to the date given: they rewrite
  // the offset in `offsetFile` (see WallClockFile).
  void moveShimClock(const std::string& offsetFile);
  // The arguments of every run so far, one list per run, in order.
  std::vector<std::vector<std::string>> calls() const;

 private:
  explicit DateShim(bool withScript);
  void writeScript(int status, const std::string& complaint = "");

  std::string dir_;
  std::string clockFile_;
  int status_ = 0;
  bool hadPath_ = false;
  std::string previousPath_;
  bool owner_ = true;
};

}  // namespace qx::test
