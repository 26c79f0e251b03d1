#include "clock/system_date.h"

#include <ctime>
#include <limits>
#include <mutex>

#include "clock/run_program.h"
#include "common/clock_step.h"
#include "common/log.h"
#include "state/station_state.h"

namespace qx {

DateText dateText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Whole seconds, rounded toward the past (the fraction is dropped).
  const int64_t secs = floor<seconds>(t).time_since_epoch().count();
  if (secs > std::numeric_limits<time_t>::max() || secs < std::numeric_limits<time_t>::min()) {
    return DateText{"", Error{"time out of range: " + std::to_string(secs)}};
  }
  const time_t tt = static_cast<time_t>(secs);
  std::tm local{};
  if (localtime_r(&tt, &local) == nullptr) {
    return DateText{"", Error{"time out of range: " + std::to_string(secs)}};
  }
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return DateText{std::string(buf, n), std::nullopt};
}

MaybeError SetSystemDate(std::chrono::system_clock::time_point newTime) {
  PathLookup date = lookPath("date");
  if (date.error) {
    logText("Date binary not found, cannot set system date: " + date.error->message + "\n");
    return date.error;
  }
  DateText text = dateText(newTime);
  if (text.error) return text.error;
  if (MaybeError ran = runProgram(date.path, {"date", "--set", text.text})) {
    return Error{"date --set: " + ran->message};
  }
  // The step first: a record found stamped with the clock unset can be given
  // its true time from the moment the clock counts as set.
  noteClockStepNow();
  std::lock_guard<std::mutex> lk(stateLock());
  state().systemTimeSet = true;
  return std::nullopt;
}

}  // namespace qx
