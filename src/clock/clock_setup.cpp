#include "clock/clock_setup.h"

#include <mutex>

#include "clock/server_time.h"
#include "clock/sntp_client.h"
#include "clock/system_date.h"
#include "clock/zone_file.h"
#include "clock/zone_file_read.h"
#include "common/sandbox.h"
#include "common/settings.h"
#include "state/station_state.h"

namespace qx {
namespace {

// Held for a whole run of the set-up; never taken while the state lock is held.
std::mutex& setupMutex() {
  static std::mutex m;
  return m;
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
  } else {
    getTimeFromMongoServer();
  }
}

}  // namespace

void initNtpSync() {
  // A caller that found the clock unset may have done so while another thread
  // was running the set-up, even if that run has ended by now: once the lock
  // is ours the flag is examined again, so a run that set the clock is never
  // followed by a second one. At start-up the flag is always still false.
  std::lock_guard<std::mutex> run(setupMutex());
  bool isSet;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    isSet = state().systemTimeSet;
  }
  if (isSet) return;
  runClockSetup();
}

}  // namespace qx
