/*
 * Puts a shell script named date in a temporary directory at the head of PATH, so that programs
 * looked up there run it instead of the system's. The script appends its arguments to a file which
 * calls() parses, and ends with a chosen status. The setters rewrite the whole script, and the
 * destructor restores PATH and deletes the directory.
 */
#include "support/date_shim.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qx::test {
namespace {

std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, a quote added
  // and the string reopened: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

DateShim::DateShim() : DateShim(true) {}

DateShim DateShim::Missing() { return DateShim(false); }

DateShim::DateShim(bool withScript) {
  char tmpl[] = "/tmp/qx-date-shim-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    ADD_FAILURE() << "date shim: mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  if (withScript) writeScript(0);
  if (const char* p = std::getenv("PATH")) {
    hadPath_ = true;
    previousPath_ = p;
  }
  // Without a script PATH is the empty directory alone, so a lookup of date finds nothing.
  std::string path = withScript && hadPath_ ? dir_ + ":" + previousPath_ : dir_;
  ::setenv("PATH", path.c_str(), 1);
}

DateShim::DateShim(DateShim&& o) noexcept
    : dir_(std::move(o.dir_)), hadPath_(o.hadPath_), previousPath_(std::move(o.previousPath_)) {
  // Only one object may restore PATH and remove the directory, so the source gives up that duty.
  o.owner_ = false;
}

DateShim::~DateShim() {
  if (!owner_) return;
  if (hadPath_) {
    ::setenv("PATH", previousPath_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void DateShim::writeScript(int status, const std::string& complaint) {
  const std::string script = dir_ + "/date";
  const std::string tmp = script + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    // One argument per line, then a line "--end--" closing the run.
    out << "#!/bin/sh\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << dir_ << "/calls'\n"
        << "printf -- '--end--\\n' >> '" << dir_ << "/calls'\n";
    if (!complaint.empty()) out << "printf '%s\\n' " << shellQuoted(complaint) << " >&2\n";
    // A failing run leaves the clock file alone. Otherwise the file gets target minus now in
    // nanoseconds, padded to 24 columns because 1<> overwrites without truncating: a shorter
    // number leaves no old digits behind.
    if (!clockFile_.empty() && status == 0) {
      // The real date reads the text (in this process's zone) and this
      // machine's clock, outside the shim.
      out << "if [ \"$1\" = --set ]; then\n"
          << "  target=$(env -u LD_PRELOAD /bin/date -d \"$2\" +%s) || exit 1\n"
          << "  now=$(env -u LD_PRELOAD /bin/date +%s%N)\n"
          << "  printf '%24d\\n' $((target * 1000000000 - now)) 1<> " << shellQuoted(clockFile_)
          << "\n"
          << "fi\n";
    }
    out << "exit " << status << "\n";
  }
  ::chmod(tmp.c_str(), 0755);
  // Replaced by rename so that a run never sees a half-written script.
  std::filesystem::rename(tmp, script);
}

void DateShim::setExitStatus(int status) {
  status_ = status;
  writeScript(status);
}

void DateShim::moveShimClock(const std::string& offsetFile) {
  clockFile_ = offsetFile;
  writeScript(status_);
}

void DateShim::failWith(int status, const std::string& complaint) {
  // status_ is not changed, so a later moveShimClock goes back to the last setExitStatus value,
  // without the complaint.
  writeScript(status, complaint);
}

std::vector<std::vector<std::string>> DateShim::calls() const {
  std::vector<std::vector<std::string>> out;
  // Before the first run the file does not exist, and the result is empty.
  std::ifstream in(dir_ + "/calls");
  std::vector<std::string> current;
  for (std::string line; std::getline(in, line);) {
    if (line == "--end--") {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return out;
}

}  // namespace qx::test
