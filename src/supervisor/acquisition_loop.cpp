#include "supervisor/acquisition_loop.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "common/interval_gate.h"
#include "common/log.h"
#include "common/settings.h"
#include "decoding/stream_cleanup.h"
#include "peripherals/barcode_scanner.h"
#include "publishing/writers.h"
#include "state/station_state.h"
#include "supervisor/serial_link.h"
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
IntervalGate& discoveryGate() {
  static IntervalGate gate;
  return gate;
}

// When the last read with data returned; none after a failed read or a pass
// with the port down. Main thread only.
std::optional<std::chrono::steady_clock::time_point>& lastDataRead() {
  static std::optional<std::chrono::steady_clock::time_point> t;
  return t;
}

// Hands one piece of a read to decoding as a whole chunk: the piece followed
// by zero fill up to kReadBufferSize, as a read of just that piece gives.
void decodePiece(std::string_view piece) {
  std::string chunk(kReadBufferSize, '\0');
  chunk.replace(0, piece.size(), piece);
  handOffToStage1(std::move(chunk));
  processvalues();
}
}  // namespace

bool linkNeedsRepair() {
  const StationState& s = state();
  return s.errS.has_value() || s.serialConnectionStatus == kLinkNotOk || !s.port;
}

void repairLink() {
  StationState& s = state();
  if (s.port) s.port->close();
  s.port.reset();
  initSerialPort();
  openConfiguredPort();
  if (s.errS) return;
  wakeHandshake(*s.port);
  s.serialConnectionStatus = kLinkOk;
}

size_t pieceEnd(std::string_view bytes, size_t from) {
  size_t crlf = bytes.find("\r\n", from);
  return crlf == std::string_view::npos ? bytes.size() : crlf + 2;
}

void handOffToStage1(std::string chunk) {
  Runtime& rt = runtime();
  rt.blockStage1.take();
  // Only this thread changes the queue, so the length read once holds.
  size_t queued = rt.messagePadStage1.size();
  if (queued > STAGE1QUEUESIZE - 1) {
    rt.messagePadStage1.pop();
    --queued;
  }
  if (queued < STAGE1QUEUESIZE) rt.messagePadStage1.push(std::move(chunk));
  rt.blockStage1.give();
}

void onStationData() {
  runtime().timer1.stop();  // an expiry already held stays with the watcher
  bool heartbeatWritesOn;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().offPacketSent = false;
    heartbeatWritesOn = state().writeOnMsgFromHeartbeat;
  }
  if (!heartbeatWritesOn) writeSystemOnMsg();
}

PassEnd acquisitionPass() {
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
    lastDataRead().reset();
    std::this_thread::sleep_for(settings().openRetryPause);
    return PassEnd::kPortDown;
  }

  // Step 4: the no-data timer runs while this pass waits for the station.
  runtime().timer1.arm(settings().noDataTimeout);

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

  // Step 7: one read. While the station streams, each of its lines would
  // wake this thread for a read of its own; waiting a few milliseconds after
  // a read with data lets the next lines gather, and one read takes them all.
  // The wait is shorter than the line's own batching on the box's USB
  // adapter, and never delays the first data after a silence.
  if (lastDataRead()) std::this_thread::sleep_until(*lastDataRead() + settings().readGatherPause);
  uint8_t buf[kReadBufferSize];
  ByteStream::ReadResult r = s.port->read(buf, sizeof buf);

  // Step 8: a failed read (end of file included) marks the link for repair;
  // timer1 stays armed so a lasting failure reads as power off.
  if (r.error) {
    lastDataRead().reset();
    logLine("Serial port error");
    s.serialConnectionStatus = kLinkNotOk;
    return PassEnd::kReadError;
  }
  lastDataRead() = std::chrono::steady_clock::now();

  // Step 9: the station is alive.
  onStationData();

  // Steps 10-11: hand-off to decoding, one chunk per line read: decoding sees
  // the chunks that reads returning line by line would have given it. After
  // a chunk that marked the link "NOT OK" ("CPS") the rest of the read is
  // dropped, as the re-open of the next pass drops what the line still holds.
  std::string_view bytes(reinterpret_cast<const char*>(buf), r.count);
  for (size_t from = 0; from < bytes.size();) {
    size_t end = pieceEnd(bytes, from);
    decodePiece(bytes.substr(from, end - from));
    if (s.serialConnectionStatus == kLinkNotOk) break;
    from = end;
  }

  // Step 12: initWrite() while the database endpoint is not loaded.
  bool endpointLoaded;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    endpointLoaded = state().connectionStatusLS;
  }
  if (!endpointLoaded) initWrite();

  return PassEnd::kChunkHandled;
}

void acquisitionLoop() {
  for (;;) acquisitionPass();
}

}  // namespace qx
