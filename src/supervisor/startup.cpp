#include "supervisor/startup.h"

#include <mutex>
#include <string>

#include "clock/clock_setup.h"
#include "clock/clock_thread.h"
#include "common/sandbox.h"
#include "common/settings.h"
#include "decoding/record_writers.h"
#include "outbox/outbox.h"
#include "peripherals/network_identity.h"
#include "mongo/cycle.h"
#include "writer/outbox_send.h"
#include "writer/writer_queue.h"
#include "mongo/endpoint.h"
#include "writer/writers.h"
#include "state/station_state.h"
#include "status/status_board.h"
#include "status/status_thread.h"
#include "supervisor/acquisition_loop.h"
#include "supervisor/serial_link.h"
#include "supervisor/service_notify.h"
#include "supervisor/version_file.h"

namespace qx {
namespace {

// What the status reports of the outbox: the records waiting (in memory
// too), how long the oldest has waited, the records set aside, and the
// records only in memory with the file's trouble.
OutboxFigures outboxFigures() {
  OutboxFigures f;
  Outbox* box = outbox();
  if (box == nullptr) return f;
  f.waiting = box->waiting();
  if (f.waiting > 0) f.oldestAgeSeconds = box->oldestWaitingSeconds();
  f.setAside = box->setAside();
  f.inMemory = box->waitingInMemory();
  f.storedWithUnsetClock = box->storedWithUnsetClock();
  f.timeCorrected = box->timeCorrected();
  if (f.inMemory > 0) f.fileProblem = box->fileProblem();
  return f;
}

}  // namespace

void startUp() {
  // Step 1: start values.
  initVariables();
  // Step 2: the version file.
  writeVer();
  // The status files, written from here on by a thread of their own; the
  // figures fill in as the steps below and the loop note them.
  statusBoard().declareCollection(kEventCollection);
  statusBoard().declareCollection(kSystemCollection);
  startStatusThread();
  // Steps 3-4: choose the station's port and open it with the wake handshake.
  initSerialPort();
  openSerialPort();

  // Step 5: initWrite(), the database endpoint.
  initWrite();
  // Every record goes to the database from the writer thread, in the order
  // the records were made.
  startWriterThread();
  // Decoding hands finished joints, packets and status changes to the writers
  // (bound here: the writers sit above decoding; the fuzz target and the
  // decoding and acquisition tests bind checks of their own).
  recordWriters().writeDB = writeDB;
  recordWriters().writeP29 = writeP29;
  recordWriters().writeDualPacket = writeDualPacket;

  // Step 6: initNtpSync(), the local zone and the clock. The zone is read
  // here, so that every record carries the file's offset; the date is set by
  // the clock thread, so that the loop reads the line from its first pass
  // whatever the time sources do (records made before the date is set carry
  // the box's clock as it is). While the date is unset, every connection
  // cycle's clock check asks that thread for another run
  // (runtime().clockSetupRequest).
  setLocalZone();
  startClockThread();

  // Step 7: macaddr and ipaddr, taken once.
  {
    std::string mac = getMacAddr();
    std::string ip = getLocalIP();
    std::lock_guard<std::mutex> lk(stateLock());
    state().macaddr = mac;
    state().ipaddr = ip;
  }

  // Event records the server does not take wait in the outbox on flash; its
  // delivery thread sends what an earlier run left at once. Started after the
  // clock thread and once the addresses are known, before any record. Its
  // sender is sendKeptRecords (the outbox knows nothing of MongoDB; the
  // outbox tests give it scripted senders).
  static Outbox box(
      [] {
        OutboxOptions o{rootPath(kOutboxBoxPath), settings().outboxLimitBytes,
                        settings().outboxRetryPause};
        o.giveUpAfter = settings().outboxGiveUpAfter;
        // Records stamped with the clock unset go once the clock set-up has
        // run with the server answering: at once, not after its retry pause.
        // (Bound here: the outbox sits below the writer and the clock; the
        // outbox tests leave it unset.)
        o.awaitClock = [] {
          if (!databaseAnswers()) return false;
          runClockSetupNow();
          return true;
        };
        return o;
      }(),
      sendKeptRecords);
  installOutbox(&box);
  box.startDelivery();
  // The status board sits below the outbox (the status tests give it
  // figures of their own).
  statusBoard().setOutboxProvider(outboxFigures);

  // Step 8: the queues and semaphores (block, messagePad, blockStage1,
  // messagePadStage1) exist from process start in runtime().

  // Step 9.
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().scanDetected = false;
    state().barcodeScannerInstalled = false;
  }

  // Step 10: the timers count from now; their threads start in the loop.
  runtime().timer1.arm(settings().noDataTimeout);
  runtime().timerHeartbeatForOff.arm(settings().heartbeatTimeout);
  runtime().timerHeartbeatForOn.arm(settings().heartbeatTimeout);
}

void runGateway() {
  startUp();
  notifyReady();
  acquisitionLoop();
}

}  // namespace qx
