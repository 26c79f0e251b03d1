// Stream clean-up: serial chunks, cut wherever a read ended, back into whole
// parameter messages.
//
// A chunk is the text of a whole read buffer: the bytes read followed by NUL
// fill. Chunks are carried over in `consolString` until a chunk whose text
// begins with "P" arrives; then the carried text is split into a batch of
// candidate messages and dispatched. Inside the carried text "..." (the line
// mark) stands for a CR LF line end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/line_path.h"
#include "common/nul_fill.h"
#include "decoding/byte_text.h"

namespace qx {

enum class ChunkKind {
  kCps,           // the station said "CPS": the link must be restarted
  kMessageStart,  // began with "P": the carried text was flushed into a batch
  kContinuation,  // anything else: appended to the carried text (or nothing)
};

// Applies one chunk to the carried text `carried`. For kMessageStart, `batch`
// receives the flushed batch and `carried` becomes `chunk` exactly as given;
// for kCps nothing changes; for kContinuation the chunk, NUL bytes removed and
// CR LF pairs turned into line marks, is appended (subject to
// kMaxCarriedTextBytes). When `spent` is given, it receives the text no longer
// needed (the chunk, or the carried text it replaced), whose buffer the caller
// may use again, with where its NUL fill begins when that is known. Touches no
// shared state.
//
// Where a NUL fill begins, when known, spares looking at it: `chunkFill` for
// the chunk (the read's byte count), and `*carriedFill` for the carried text,
// which takeChunk keeps up to date (kFillUnknown once the text is no longer
// one chunk as taken).
QX_LINE_PATH ChunkKind takeChunk(std::string& carried, std::string chunk,
                                 std::vector<std::string>& batch, SpentChunk* spent = nullptr,
                                 size_t chunkFill = kFillUnknown, size_t* carriedFill = nullptr);

// Splits a carried text into its batch: line ends rejoined and continuation
// lines glued to the message before them, NUL bytes removed, trimmed, runs of
// TAB/CR/LF made one blank, split at line marks. Never empty: "" gives {""}.
std::vector<std::string> flushCarriedText(std::string_view carried);
// The same into `batch`, whose earlier contents it replaces.
// `fillFrom`: where the carried text's NUL fill begins, when known.
QX_LINE_PATH void flushCarriedText(std::string_view carried, std::vector<std::string>& batch,
                                   size_t fillFrom = kFillUnknown);

// True when `carried` (as takeChunk keeps it) ends with a complete line: a
// CR LF or a line mark, NUL fill aside.
bool endsWithCompleteLine(std::string_view carried);

// The station has been quiet for a while (settings().lineQuietInterval):
// when the carried text ends with a complete line, it is split and
// dispatched through processPvalues as the next chunk beginning with "P"
// would have done, and nothing is carried any more; otherwise nothing
// changes (a message cut in the middle waits for the rest). Main thread only.
void processQuietLine();

// The station's line broke (a failed read, end of file, "CPS", the port
// opened again): the carried text's complete lines are split and dispatched
// through processPvalues, a line cut at its end is dropped with it, nothing
// is carried any more, and then dropJointAtLinkLoss() ends the joint in
// progress, so that no joint and no line is made of text from both sides of
// the break. Main thread only.
void processLinkLoss();

// One step of decoding on the main thread, after the acquisition pass has put
// a chunk into the stage-1 queue: takes at most one chunk (the empty text when
// the queue is empty; never waits), and either prints "Got CPS" and marks the
// serial link "NOT OK", or dispatches the previous batch through
// processPvalues, or carries the chunk over. Prints nothing else itself.
QX_LINE_PATH void processvalues();

}  // namespace qx
