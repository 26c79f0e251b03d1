#include "clock/clock_setup.h"

#include <mutex>
#include <string>

#include "clock/server_time.h"
#include "clock/sntp_client.h"
#include "clock/system_date.h"
#include "clock/zone_file.h"
#include "clock/zone_file_read.h"
#include "common/clock_step.h"
#include "common/sandbox.h"
#include "common/settings.h"
#include "state/station_state.h"
#include "status/status_board.h"

namespace qx {
namespace {

// Held for a whole run of the date part; never taken while the state lock is
// held.
std::mutex& setupMutex() {
  static std::mutex m;
  return m;
}

bool clockIsSet() {
  std::lock_guard<std::mutex> lk(stateLock());
  return state().systemTimeSet;
}

// One attempt at the system date. Returns why the clock is still unset, or
// nothing once it is set; `source` is where the time came from, `answered`
// whether NTP or the database answered.
MaybeError tryTimeSources(ClockSource* source, bool* answered) {
  const NtpServer server = ntpServer();
  SntpResult ntp = querySntp(server.host, server.port, settings().ntpDeadline);
  if (!ntp.error) {
    *answered = true;
    {
      std::lock_guard<std::mutex> lk(stateLock());
      state().ntpTime = ntp.time;
    }
    *source = ClockSource::Ntp;
    return SetSystemDate(ntp.time);
  }
  *source = ClockSource::Server;
  ServerTimeOutcome fromServer = getTimeFromMongoServer();
  *answered = fromServer.reached;
  if (fromServer.gotTime) return fromServer.error;
  return Error{"no time source: " + ntp.error->message + "; database: " +
               fromServer.error.value_or(Error{"no answer"}).message};
}

}  // namespace

void setLocalZone() {
  const std::string zoneText = readZoneFile();
  const ZoneOffset offset = readZoneOffset(zoneText);
  std::lock_guard<std::mutex> lk(stateLock());
  state().loca = FixedZone{zoneText, offset.tOffset};
}

namespace {

void runSetUp(bool withZone) {
  // A caller that found the clock unset may have done so while another thread
  // was running the set-up, even if that run has ended by now: once the lock
  // is ours the flag is examined again, so a run that set the clock is never
  // followed by a second one.
  std::lock_guard<std::mutex> run(setupMutex());
  if (clockIsSet()) return;
  const uint64_t ticket = noteClockRunStarting();
  if (withZone) setLocalZone();
  ClockSource source = ClockSource::Unset;
  bool answered = false;
  MaybeError unset = tryTimeSources(&source, &answered);
  if (clockIsSet()) {
    statusBoard().noteClockSet(source);
  } else {
    // No usable time while a source answered: records stamped with the
    // clock unset go as they are from now on, until the database is next
    // found unreachable.
    noteClockRunEnded(ticket, answered);
    statusBoard().noteClockFailure(unset.value_or(Error{"clock not set"}).message);
  }
}

}  // namespace

void setClockFromTimeSources() { runSetUp(false); }

void initNtpSync() { runSetUp(true); }

}  // namespace qx
