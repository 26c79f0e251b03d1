// The acquisition loop: the main thread's work for the life of the process.
//
// Each pass repairs the serial link when it is down, reads one chunk of the
// station's telemetry and hands it through the stage-1 queue to decoding.
// The loop runs only on the main thread; so does decoding, and the record
// writers that decoding calls build their records here and hand them to the
// writer thread: nothing on this thread waits on the network or the clock
// set-up, or writes a record to flash (the one exception: a record handed
// over past the writer queue's bound goes to the outbox from here).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/line_path.h"
#include "common/text_queue.h"

namespace qx {

inline constexpr size_t kReadBufferSize = 2048;

// How a pass ended.
enum class PassEnd {
  kPortDown,     // the port could not be opened; the pass paused and read nothing
  kReadError,    // the read failed or hit end of file; the link is marked "NOT OK"
  kQuiet,        // nothing came within lineQuietInterval; a finished joint was decoded
  kChunkHandled  // a chunk was read and handed on
};

// One pass of the loop. Waits at most lineQuietInterval for the station;
// once bytes are waiting, the read returns when the station has sent at
// least 4 bytes or the line fails.
QX_LINE_PATH PassEnd acquisitionPass();

// Runs acquisitionPass() for ever.
[[noreturn]] QX_LINE_PATH void acquisitionLoop();

// True when the next pass must re-choose and re-open the port: the last open
// failed, the link was marked "NOT OK", or no port was ever opened.
QX_LINE_PATH bool linkNeedsRepair();

// Ends what decoding holds from before the break (processLinkLoss), closes
// the old stream, chooses the port again and opens it; on success runs the
// wake handshake and marks the link "OK".
void repairLink();

// The loop's share of power detection after a read with data: stop timer1,
// clear offPacketSent, and write the system-on record unless the power-on
// heartbeat is writing it. REQUIRES: the state lock is not held.
QX_LINE_PATH void onStationData();

// Appends `chunk` to the stage-1 queue under blockStage1; when the queue is
// full the oldest chunk is dropped (unread), never the new one. Never waits on
// the queue itself. `fillFrom`, when known, is where the chunk's NUL fill
// begins (the read's byte count): decoding then need not look at the fill.
QX_LINE_PATH void handOffToStage1(std::string chunk, size_t fillFrom = TextQueue::kNoMark);

}  // namespace qx
