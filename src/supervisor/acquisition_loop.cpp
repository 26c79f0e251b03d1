#include "supervisor/acquisition_loop.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/interval_gate.h"
#include "common/line_path.h"
#include "common/log.h"
#include "common/settings.h"
#include "decoding/stream_cleanup.h"
#include "peripherals/barcode_scanner.h"
#include "mongo/endpoint.h"
#include "writer/writers.h"
#include "state/station_state.h"
#include "status/status_board.h"
#include "supervisor/serial_link.h"
#include "supervisor/service_notify.h"
#include "supervisor/timer_threads.h"

namespace qx {

namespace {
constexpr const char* kLinkOk = "OK";
constexpr const char* kLinkNotOk = "NOT OK";

// Scanner discovery reads sysfs for every input device; at line rate a pass
// comes every millisecond or two, so the listing is paced to once per
// inputListingInterval. A scanner plugged in is then found by the first pass
// at most that long after it appeared (while the station sends), and a pass
// after the 1-s pause of a missing port still lists every time.
QX_LINE_PATH IntervalGate& discoveryGate() {
  static IntervalGate gate;
  return gate;
}

// Set by a pass whose wait for the station ended quiet: timer1, armed by an
// earlier pass, goes on counting the silence instead of starting again.
// Main thread only.
QX_LINE_PATH bool& lineQuiet() {
  static bool quiet = false;
  return quiet;
}

// The zero-filled buffer of a read: the one decoding last finished with,
// unless that one has grown large. Only the bytes its own read left before
// the fill are cleared again, when decoding knows where that fill begins: at
// line rate a dozen bytes of the 2048.
QX_LINE_PATH std::string readBuffer(SpentChunk& spent) {
  std::string buf = std::move(spent.text);
  const size_t nulFrom = spent.nulFrom;
  spent.nulFrom = kFillUnknown;
  if (buf.size() == kReadBufferSize && nulFrom <= kReadBufferSize) {
    std::memset(buf.data(), 0, nulFrom);
    return buf;
  }
  if (buf.capacity() > 2 * kReadBufferSize) buf = std::string();
  buf.assign(kReadBufferSize, '\0');
  return buf;
}
}  // namespace

bool linkNeedsRepair() {
  const StationState& s = state();
  return s.errS.has_value() || s.serialConnectionStatus == kLinkNotOk || !s.port;
}

void repairLink() {
  // Whatever broke the line, nothing read before the break joins what is
  // read after it.
  processLinkLoss();
  StationState& s = state();
  if (s.port) s.port->close();
  s.port.reset();
  initSerialPort();
  openConfiguredPort();
  if (s.errS) return;
  wakeHandshake(*s.port);
  s.serialConnectionStatus = kLinkOk;
}


void handOffToStage1(std::string chunk, size_t fillFrom) {
  Runtime& rt = runtime();
  rt.blockStage1.take();
  // A full queue drops its oldest chunk, never the new one.
  rt.messagePadStage1.pushDroppingOldest(std::move(chunk), fillFrom);
  rt.blockStage1.give();
}

void onStationData() {
  runtime().timer1.stop();  // an expiry already held stays with the watcher
  bool systemOnDue;
  {
    // One turn of the lock for the whole of a chunk's system-on call once
    // the record has been handed over, as it has for nearly every chunk.
    std::lock_guard<std::mutex> lk(stateLock());
    state().offPacketSent = false;
    systemOnDue = !state().writeOnMsgFromHeartbeat && !systemOnMsgSentLocked();
  }
  if (systemOnDue) writeSystemOnMsg();
}

PassEnd acquisitionPass() {
  notifyWatchdog();
  StationState& s = state();

  // Step 1: scanner discovery, when due.
  if (discoveryGate().due(IntervalGate::Clock::now(), settings().inputListingInterval)) {
    scannerDiscovery();
  }

  // Step 2: link repair.
  if (linkNeedsRepair()) repairLink();

  // Step 3: with the port down, pause before the next attempt. Without the
  // pause an unplugged adapter would spin a core and flood the log.
  if (s.errS) {
    std::this_thread::sleep_for(settings().openRetryPause);
    return PassEnd::kPortDown;
  }

  // Step 4: the no-data timer runs while this pass waits for the station;
  // after a quiet pass it is already counting.
  if (!lineQuiet()) runtime().timer1.arm(settings().noDataTimeout);

  // Steps 5-6: the timer threads start with the first pass that finds the
  // port open (the watcher then takes an expiry held since start-up at once).
  if (!s.timerMonitor) {
    s.timerMonitor = true;
    startNoDataWatcher();
  }
  if (!s.startTimerHeartbeatOnce) {
    s.startTimerHeartbeatOnce = true;
    startHeartbeatThreads();
  }

  // Step 7: one read into a zero-filled buffer, waiting for the station at
  // most lineQuietInterval. The chunk is the whole buffer, the bytes read
  // followed by zeros (decoding drops the zeros). A quiet line ends the pass
  // (the loop never waits longer anywhere but on the station itself), and a
  // joint whose last line came before the quiet is decoded now rather than
  // when the station next sends.
  std::string buf = readBuffer(runtime().spentChunk);
  ByteStream::ReadResult r = s.port->readWithin(reinterpret_cast<uint8_t*>(buf.data()), buf.size(),
                                                settings().lineQuietInterval);
  if (r.count == 0 && !r.error) {
    runtime().spentChunk = {std::move(buf), 0};
    lineQuiet() = true;
    processQuietLine();
    return PassEnd::kQuiet;
  }
  lineQuiet() = false;

  // Step 8: a failed read (end of file included) marks the link for repair;
  // timer1 stays armed so a lasting failure reads as power off.
  if (r.error) {
    logLine("Serial port error");
    s.serialConnectionStatus = kLinkNotOk;
    statusBoard().noteLink(false, s.serialConfigOptions.PortName);
    return PassEnd::kReadError;
  }

  // Step 9: the station is alive.
  statusBoard().noteStationBytes(r.count);
  onStationData();

  // Step 10: hand-off to decoding, with where the read's NUL fill begins.
  handOffToStage1(std::move(buf), r.count);

  // Step 11: processvalues().
  processvalues();

  // Step 12: initWrite() while the database endpoint is not loaded.
  if (!s.connectionStatusLS) initWrite();

  return PassEnd::kChunkHandled;
}

void acquisitionLoop() {
  for (;;) acquisitionPass();
}

}  // namespace qx
