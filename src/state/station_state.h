// The process-wide station state: every named variable with its start value.
//
// One lock, stateLock(), serialises every read and write of a variable that
// more than one thread touches. Take it for a short group of reads and writes
// and never hold it across I/O, a wait, a timer, a queue, a pause, a database
// operation, the clock set-up or a command. Variables marked "main thread" are
// touched by the main thread only and need no lock.
//
// The timers, queues and semaphores are synchronised by themselves and live in
// runtime(), apart from the lock-guarded variables.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/sample_list.h"

#include "common/byte_stream.h"
#include "common/error.h"
#include "common/line_path.h"
#include "common/one_shot_timer.h"
#include "common/request_flag.h"
#include "common/settings.h"
#include "common/nul_fill.h"
#include "common/text_queue.h"
#include "record/fields.h"
#include "serial/open_options.h"

namespace qx {

// Sentinel texts.
inline constexpr const char* kNone = "NONE";                 // no value received yet
inline constexpr const char* kUnknown = "UNKNOWN";           // no cartridge reported yet
inline constexpr const char* kEmpty = "EMPTY";               // nothing waiting in the slot
inline constexpr const char* kNoStatusWord = "0000000000";  // no status value yet

// The last decoded values of the station; thirteen texts, in the order and
// with the start values of QX_MESSAGE_FIELDS (record/fields.h).
struct QXMessage {
#define QX_MESSAGE_MEMBER(F, start, source) std::string F = start;
  QX_MESSAGE_FIELDS(QX_MESSAGE_MEMBER)
#undef QX_MESSAGE_MEMBER

  bool operator==(const QXMessage&) const = default;
};

// A fixed-offset time zone built from the time-zone file.
struct FixedZone {
  std::string name;
  int32_t offsetSeconds = 0;  // east of UTC
};

// An input device as the input-event reader lists it.
struct InputDevice {
  int32_t number = 0;  // N of /dev/input/eventN
  std::string name;
  bool operator==(const InputDevice&) const = default;
};

struct StationState {
  // Serial link and acquisition (main thread).
  std::shared_ptr<ByteStream> port;
  MaybeError errS;
  std::string serialConnectionStatus;
  serial::OpenOptions serialConfigOptions;

  // Power detection and heartbeats (lock).
  bool timerMonitor = false;             // main thread
  bool startTimerHeartbeatOnce = false;  // main thread
  bool onPacketSent = false;
  bool offPacketSent = false;
  bool psuOffFlag = false;
  bool writeOnMsgFromHeartbeat = false;
  bool writeOffMsgFromHeartbeat = false;

  // Identity, database endpoint and clock (lock).
  std::string macaddr;
  std::string ipaddr;
  std::string mongoServerAddr;
  bool connectionStatusLS = false;  // main thread
  std::optional<FixedZone> loca;
  std::chrono::system_clock::time_point ntpTime{};
  bool systemTimeSet = false;
  MaybeError err;

  // Barcode scanner (lock, except devs: main thread).
  std::vector<InputDevice> devs;
  std::optional<InputDevice> rdscan;
  bool scanDetected = false;
  bool barcodeScannerInstalled = false;
  std::string unitArrivedId = kNone;

  // Decoded station values (main thread, except where the system-record
  // writers read or reset them: those go under the lock).
  QXMessage rcvdQXmessage;
  std::string cartridgeA = kNone, cartridgeB = kNone;
  std::string serialNumberA = kNone, serialNumberB = kNone;
  std::string lotCodeA = kNone, lotCodeB = kNone;
  // Count the identity messages of each port (cartridge, serial, lot; lock),
  // so a reset asked for by a record built earlier can tell whether the
  // station has spoken for that port since.
  uint32_t identityEpochA = 0, identityEpochB = 0;
  std::string tipInUseA = kNone, tipInUseB = kNone;
  std::string tipTempA = kNone, tipTempB = kNone;
  std::string temperatureUnitA, temperatureUnitB;
  std::string idleTempA = kNone, idleTempB = kNone;
  std::string idlePower = kNone;
  std::string power = kNone;
  std::string jointCountA = kNone, jointCountB = kNone;
  // Past their bound (decoding) the oldest sample is dropped per new one.
  SampleList tempSliceA, tempSliceB, powerSlice;
  // Lock: a P01 start came, and neither an end nor a break of the station's
  // line since.
  bool jointInProgress = false;
  std::string psuModel = kNone;
  std::string dualUse = kNone;
  std::string rawP29Value = kNoStatusWord;
  std::string systemStatusP29;

  // Carry-over and hand-off.
  std::string consolString;              // main thread
  // Main thread: where consolString's NUL fill begins while it is one chunk
  // as taken and that is known (decoding keeps it).
  size_t consolStringFill = kFillUnknown;
  std::string sendDataToServer = kEmpty; // lock
};

// Timers, queues, semaphores and requests: created with the process, armed at
// start-up.
struct Runtime {
  // Made once, on the first call of runtime(); out of that accessor, which
  // every pass of the station loop calls.
  [[gnu::cold]] Runtime();

  OneShotTimer timer1;
  OneShotTimer timerHeartbeatForOn;
  OneShotTimer timerHeartbeatForOff;
  Semaphore block;
  TextQueue messagePad{SENDMESSAGEQUEUESIZE};
  Semaphore blockStage1;
  TextQueue messagePadStage1{STAGE1QUEUESIZE};
  // Raised by a connection cycle's clock check while the system date is
  // unset; the clock thread waits on it for its next run of the set-up.
  RequestFlag clockSetupRequest;
  // Main thread only: the buffer the next read fills.
  SpentChunk spentChunk;
};

// The one station state, the one state lock, and the runtime primitives.
QX_LINE_PATH StationState& state();
QX_LINE_PATH std::mutex& stateLock();
QX_LINE_PATH Runtime& runtime();

// Sets the start values that are texts, the thirteen QXMessage fields and the
// eight flags of the power protocol and endpoint. Called once, first thing.
void initVariables();

// Tests only: puts every variable back to its start value and empties the
// queues. REQUIRES: no other thread of the system is running.
void resetStationStateForTest();

}  // namespace qx
