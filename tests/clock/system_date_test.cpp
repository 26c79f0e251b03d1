// SetSystemDate: the `date` command found on PATH, its arguments, and when
// the clock counts as set (only once the command has succeeded).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "clock/run_program.h"
#include "clock/system_date.h"
#include "clock_fixture.h"

namespace qx::test {
namespace {

using Calls = std::vector<std::vector<std::string>>;

TEST_F(ClockTest, SetSystemDateRunsDateWithTheLocalDateText) {
  ::setenv("TZ", "IST-5:30", 1);  // the process's own zone, not the file's
  ::tzset();
  EXPECT_FALSE(SetSystemDate(utc(2020, 12, 14, 12, 46, 40, 999)).has_value());
  ::setenv("TZ", "UTC", 1);
  ::tzset();

  EXPECT_EQ(shim_.calls(), (Calls{{"--set", "2020-12-14 18:16:40"}}));
  EXPECT_TRUE(timeSet());
  EXPECT_EQ(log_.text(), "");
}

// A `date` that may not set the clock: the clock stays unset (to be tried
// again), and the error carries why, in date's own words.
TEST_F(ClockTest, SetSystemDateLeavesTheClockUnsetWhenDateFails) {
  shim_.failWith(1, "date: cannot set date: Operation not permitted");

  MaybeError e = SetSystemDate(utc(2020, 12, 14, 12, 46, 40));

  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "date --set: exit status 1 (date: cannot set date: Operation not permitted)");
  EXPECT_EQ(shim_.calls().size(), 1u);
  EXPECT_FALSE(timeSet());
  EXPECT_EQ(log_.text(), "");  // nothing is printed
}

TEST(SetSystemDateWithoutDate, LeavesTheClockUnset) {
  DateShim missing = DateShim::Missing();  // PATH holds only an empty directory
  LogCapture log;
  resetStationStateForTest();

  MaybeError e = SetSystemDate(std::chrono::system_clock::now());

  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(log.text(),
            "Date binary not found, cannot set system date: exec: \"date\": executable file not "
            "found in $PATH\n");
  std::lock_guard<std::mutex> lk(stateLock());
  EXPECT_FALSE(state().systemTimeSet);
}

TEST(LookPath, SkipsRelativeEntriesAndNonExecutables) {
  SandboxRoot dir;
  dir.writeFile("/plain/date", "#!/bin/sh\n");  // not executable
  DateShim shim;                                  // PATH = <shim>:<previous>
  const std::string previous = std::getenv("PATH");
  ::setenv("PATH", (".:" + dir.resolve("/plain") + ":" + previous).c_str(), 1);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(shim.dir());  // "." would find the shim as "./date"

  PathLookup found = lookPath("date");

  std::filesystem::current_path(cwd);
  ::setenv("PATH", previous.c_str(), 1);
  EXPECT_EQ(found.path, shim.dir() + "/date");
}

}  // namespace
}  // namespace qx::test
