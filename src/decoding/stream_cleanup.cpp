#include "decoding/stream_cleanup.h"

#include <algorithm>
#include <optional>

#include "common/line_path.h"
#include "common/log.h"
#include "decoding/byte_text.h"
#include "decoding/continuation_join.h"
#include "decoding/decoding_bounds.h"
#include "decoding/dispatch.h"
#include "decoding/joint_cycle.h"
#include "state/station_state.h"

namespace qx {
namespace {

constexpr std::string_view kLineMark = "...";

// A chunk the stage-1 queue holds without a mark is looked at whole.
static_assert(TextQueue::kNoMark == kFillUnknown);

bool isLineBreak(char c) { return c == '\t' || c == '\r' || c == '\n'; }

// Splits `text` at every line mark (from the left, without overlap) and makes
// each run of TAB, CR or LF bytes one blank, into `batch` (whose strings are
// written over, so their buffers serve again). Doing both in one scan gives
// the same pieces as collapsing first: a run never touches the dots of a mark.
void splitAtLineMarks(std::string_view text, std::vector<std::string>& batch) {
  size_t used = 0;
  auto nextPiece = [&batch, &used]() -> std::string& {
    if (used == batch.size()) batch.emplace_back();
    std::string& p = batch[used++];
    p.clear();
    return p;
  };
  std::string* piece = &nextPiece();
  size_t spanStart = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    char c = text[i];
    if (c == '.' && i + 3 <= n && text[i + 1] == '.' && text[i + 2] == '.') {
      piece->append(text.substr(spanStart, i - spanStart));
      piece = &nextPiece();  // the finished piece is not touched again
      i += 3;
      spanStart = i;
    } else if (isLineBreak(c)) {
      piece->append(text.substr(spanStart, i - spanStart));
      *piece += ' ';
      while (i < n && isLineBreak(text[i])) ++i;
      spanStart = i;
    } else {
      ++i;
    }
  }
  piece->append(text.substr(spanStart));
  batch.resize(used);
}

// The carried text that nearly every flush at line rate gets: one line, read
// whole, and the NUL fill of its read buffer. When the line holds no full
// stop, TAB, CR or LF (a CR LF at its end aside), the steps below come down
// to trimming it: its line end becomes a mark that the NUL fill after it
// deletes, and the NUL bytes go. Gives that line, or nothing for any other
// text.
QX_LINE_PATH std::optional<std::string_view> singleFilledLine(std::string_view carried,
                                                              size_t fillFrom) {
  std::optional<std::string_view> text = textBeforeNulFill(carried, fillFrom);
  if (!text || text->size() == carried.size()) return std::nullopt;
  std::string_view line = *text;
  if (line.ends_with("\r\n")) line.remove_suffix(2);
  for (char c : line) {
    if (c == '.' || isLineBreak(c)) return std::nullopt;
  }
  return line;
}

// Any carried text, by the steps in full. Kept apart from flushCarriedText,
// which runs on every pass, since it runs only for the odd chunk that is not
// one whole line.
[[gnu::noinline]] void flushJoinedText(std::string_view carried, std::vector<std::string>& batch) {
  // A run of NUL bytes acts exactly as one NUL would in every step below: a
  // NUL is never part of a line end or a line mark, only the byte after one,
  // and all of them go in the end. Collapsing the runs first spares each step
  // the NUL fill of the chunk that began the batch.
  std::string t = withNulRunsCollapsed(carried, "\r\n", kLineMark);
  joinContinuations(t);
  removeNulBytes(t);
  splitAtLineMarks(trimWhiteSpace(t), batch);
}

// A piece of a line read apart from its start: its line ends become marks and
// it joins the carried text (which is dropped when it would grow past its
// bound). Apart from takeChunk for the same reason as flushJoinedText.
[[gnu::noinline]] void carryContinuation(std::string& carried, std::string_view cleaned) {
  std::string piece = replaceAll(cleaned, "\r\n", kLineMark);
  if (carried.size() + piece.size() > kMaxCarriedTextBytes) {
    carried.clear();
  } else {
    carried += piece;
  }
}

}  // namespace

void flushCarriedText(std::string_view carried, std::vector<std::string>& batch,
                      size_t fillFrom) {
  if (std::optional<std::string_view> line = singleFilledLine(carried, fillFrom)) {
    batch.resize(1);
    setText(batch[0], trimWhiteSpace(*line));
    return;
  }
  flushJoinedText(carried, batch);
}

std::vector<std::string> flushCarriedText(std::string_view carried) {
  std::vector<std::string> batch;
  flushCarriedText(carried, batch);
  return batch;
}

ChunkKind takeChunk(std::string& carried, std::string chunk, std::vector<std::string>& batch,
                    SpentChunk* spent, size_t chunkFill, size_t* carriedFill) {
  // A read's text followed by its fill, as nearly every chunk is, is looked
  // at where it stands; only a chunk with NUL bytes inside its text is copied.
  std::optional<std::string_view> text = textBeforeNulFill(chunk, chunkFill);
  std::string copied;
  if (!text) {
    copied = withoutNulBytes(chunk);
    text = copied;
  }
  const std::string_view cleaned = *text;  // may view `chunk`: used before it moves
  const std::string_view head = trimWhiteSpace(cleaned);
  if (head.starts_with("P")) {
    const size_t replacedFill = carriedFill != nullptr ? *carriedFill : kFillUnknown;
    flushCarriedText(carried, batch, replacedFill);
    carried.swap(chunk);
    if (carriedFill != nullptr) *carriedFill = chunkFill;
    if (spent != nullptr) *spent = {std::move(chunk), replacedFill};
    return ChunkKind::kMessageStart;
  }
  ChunkKind kind = ChunkKind::kCps;
  if (!head.starts_with("CPS")) {
    kind = ChunkKind::kContinuation;
    if (!cleaned.empty()) {
      carryContinuation(carried, cleaned);
      if (carriedFill != nullptr) *carriedFill = kFillUnknown;  // the fill is inside now
    }
  }
  // Neither kept nor read again: only `cleaned` was.
  if (spent != nullptr) *spent = {std::move(chunk), chunkFill};
  return kind;
}

bool endsWithCompleteLine(std::string_view carried) {
  size_t end = carried.find_last_not_of('\0');
  if (end == std::string_view::npos) return false;
  std::string_view text = carried.substr(0, end + 1);
  return text.ends_with("\r\n") || text.ends_with(kLineMark);
}

void processQuietLine() {
  // consolString belongs to the main thread alone.
  std::string& carried = state().consolString;
  if (!endsWithCompleteLine(carried)) return;
  std::vector<std::string> batch = flushCarriedText(carried);
  carried.clear();
  state().consolStringFill = kFillUnknown;
  processPvalues(batch);
}

namespace {

// Where the complete lines of `carried` end: just past its last CR LF or
// line mark, or 0 when it holds none.
size_t completeLinesEnd(std::string_view carried) {
  const size_t crlf = carried.rfind("\r\n");
  const size_t mark = carried.rfind(kLineMark);
  size_t end = 0;
  if (crlf != std::string_view::npos) end = crlf + 2;
  if (mark != std::string_view::npos) end = std::max(end, mark + kLineMark.size());
  return end;
}

}  // namespace

void processLinkLoss() {
  // consolString belongs to the main thread alone.
  std::string& carried = state().consolString;
  const size_t end = completeLinesEnd(carried);
  std::vector<std::string> batch;
  if (end > 0) batch = flushCarriedText(std::string_view(carried).substr(0, end));
  carried.clear();
  state().consolStringFill = kFillUnknown;
  if (!batch.empty()) processPvalues(batch);
  dropJointAtLinkLoss();
}

void processvalues() {
  std::string chunk;  // the empty text when the queue holds none
  size_t fill = kFillUnknown;
  runtime().messagePadStage1.tryPop(chunk, &fill);

  // consolString and serialConnectionStatus belong to the main thread alone.
  StationState& s = state();
  // Kept from chunk to chunk so that its strings' buffers serve again.
  static thread_local std::vector<std::string> batch;
  switch (takeChunk(s.consolString, std::move(chunk), batch, &runtime().spentChunk, fill,
                    &s.consolStringFill)) {
    case ChunkKind::kCps:
      logLine("Got CPS");
      s.serialConnectionStatus = "NOT OK";
      return;
    case ChunkKind::kMessageStart:
      processPvalues(batch);
      return;
    case ChunkKind::kContinuation:
      return;
  }
}

}  // namespace qx
