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
// (systemTimeSet) just before, whatever the command's outcome: a box that
// may not set its clock must not retry before every database operation.
// When `date` is not on the search path, prints "Date binary not found,
// cannot set system date: <reason>" and leaves the clock unset. Returns the
// lookup error or the command's outcome.
// REQUIRES: the state lock is not held (the command is waited for).
MaybeError SetSystemDate(std::chrono::system_clock::time_point newTime);

}  // namespace qx
