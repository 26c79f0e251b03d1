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
  std::unique_lock<std::mutex> run(setupMutex(), std::try_to_lock);
  if (!run.owns_lock()) {
    // Another thread is running the set-up: wait for it, then run again only
    // if it did not get the clock set.
    run.lock();
    bool isSet;
    {
      std::lock_guard<std::mutex> lk(stateLock());
      isSet = state().systemTimeSet;
    }
    if (isSet) return;
  }
  runClockSetup();
}

}  // namespace qx
