// Setting the operating system's clock with the system's `date` command.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

namespace qx {

// `t` in the process's own time zone as "YYYY-MM-DD hh:mm:ss", fractions of a
// second dropped; an error when the instant is beyond what time_t holds here.
struct DateText {
  std::string text;
  MaybeError error;
};
DateText dateText(std::chrono::system_clock::time_point t);

// Runs `date --set "<date text of newTime>"` and marks the clock as set
// (systemTimeSet) once the command has ended with status 0, noting the step
// of the wall clock first (common/clock_step.h). A command that
// cannot be started or ends otherwise leaves the clock unset and prints
// nothing; its error, "date --set: " and the reason (the command's own
// complaint included), is returned, so that the caller can report it and try
// again later. When `date` is not on the search path, prints "Date binary
// not found, cannot set system date: <reason>", leaves the clock unset and
// returns the lookup error.
// REQUIRES: the state lock is not held (the command is waited for).
MaybeError SetSystemDate(std::chrono::system_clock::time_point newTime);

}  // namespace qx
