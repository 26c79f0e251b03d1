#include "clock/clock_setup.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "clock/server_time.h"
#include "clock/sntp_client.h"
#include "clock/system_date.h"
#include "clock/zone_file.h"
#include "clock/zone_file_read.h"
#include "common/sandbox.h"
#include "common/settings.h"
#include "state/station_state.h"
#include "status/status_board.h"

namespace qx {
namespace {

// Held for a whole run of the set-up; never taken while the state lock is held.
std::mutex& setupMutex() {
  static std::mutex m;
  return m;
}

// The earliest time the next set-up may run, after one that left the clock
// unset; nothing before the first run. Guarded by setupMutex().
std::optional<std::chrono::steady_clock::time_point>& nextAttemptAt() {
  static std::optional<std::chrono::steady_clock::time_point> at;
  return at;
}

bool clockIsSet() {
  std::lock_guard<std::mutex> lk(stateLock());
  return state().systemTimeSet;
}

void runClockSetup() {
  const std::string zoneText = readZoneFile();
  const ZoneOffset offset = readZoneOffset(zoneText);
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().loca = FixedZone{zoneText, offset.tOffset};
  }

  const NtpServer server = ntpServer();
  SntpResult ntp = querySntp(server.host, server.port, settings().ntpDeadline);
  if (!ntp.error) {
    {
      std::lock_guard<std::mutex> lk(stateLock());
      state().ntpTime = ntp.time;
    }
    SetSystemDate(ntp.time);
    if (clockIsSet()) statusBoard().noteClockSet(ClockSource::Ntp);
  } else {
    getTimeFromMongoServer();
    if (clockIsSet()) statusBoard().noteClockSet(ClockSource::Server);
  }
}

}  // namespace

void initNtpSync() {
  // A caller that found the clock unset may have done so while another thread
  // was running the set-up, even if that run has ended by now: once the lock
  // is ours the flag is examined again, so a run that set the clock is never
  // followed by a second one. At start-up the flag is always still false.
  //
  // A run that leaves the clock unset costs up to the NTP deadline plus the
  // server-time deadline, and every database cycle asks for one while the
  // clock is unset: unpaced, the acquisition loop would spend most of its time
  // here while the station's bytes pile up. So after such a run the next one
  // comes no sooner than clockRetryPause; a caller that comes sooner goes on
  // at once with the clock as it is (the records keep the box's own time).
  std::lock_guard<std::mutex> run(setupMutex());
  if (clockIsSet()) return;
  auto& next = nextAttemptAt();
  if (next && std::chrono::steady_clock::now() < *next) return;
  runClockSetup();
  if (clockIsSet()) {
    next.reset();
  } else {
    next = std::chrono::steady_clock::now() + settings().clockRetryPause;
  }
}

void resetClockSetupPacingForTest() {
  std::lock_guard<std::mutex> run(setupMutex());
  nextAttemptAt().reset();
}

}  // namespace qx
