/*
 * Keeps the station's status current from P29 values: the raw value is compared and stored first,
 * the writer runs if it changed, and only then is the status text rebuilt and published. The state
 * lock is taken separately for each step, never across the writer call.
 */
#include "decoding/status_word.h"

#include <mutex>

#include "decoding/byte_text.h"
#include "decoding/record_writers.h"
#include "decoding/writer_calls.h"
#include "state/station_state.h"

namespace qx {
namespace {

bool raised(std::string_view stval, size_t pos) { return pos < stval.size() && stval[pos] == '1'; }

}  // namespace

// For "1001010000" the result is "SLEEP,TEMP,LOAD"; two positions sharing a name add it once.
std::string getSystemStatus(std::string_view stval) {
  std::string text;
  char first = stval.empty() ? '\0' : stval[0];
  using namespace std::string_view_literals;
  setText(text, first == '1' ? "SLEEP,"sv : first == '0' ? "ON,"sv : "ON"sv);
  if (raised(stval, 1)) text += "OPEN,";
  if (raised(stval, 2)) text += "ESD,";
  if (raised(stval, 3) || raised(stval, 6)) text += "TEMP,";
  if (raised(stval, 4)) text += "CAL,";
  if (raised(stval, 5) || raised(stval, 7)) text += "LOAD,";
  if (raised(stval, 8)) text += "NCC,";
  if (text.ends_with(',')) text.pop_back();
  {
    std::lock_guard<std::mutex> lk(stateLock());
    setText(state().systemStatusP29, text);
  }
  return text;
}

void processP29(std::string_view msgByte) {
  std::string_view v = trimNulBytes(msgByte);
  if (v.size() != 10) return;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    StationState& s = state();
    // Only these two exact values touch SolderEvent; with any other flag raised it keeps its
    // earlier value.
    if (v == "0000000000") setText(s.rcvdQXmessage.SolderEvent, "1");
    if (v == "1000000000") setText(s.rcvdQXmessage.SolderEvent, "0");
    if (s.rawP29Value != v) {
      setText(s.rawP29Value, v);
      changed = true;
    }
  }
  // The writer sees systemStatusP29 still holding the previous text; the
  // text of this value replaces whatever it leaves there.
  if (changed) callWriter(recordWriters().writeP29);
  // Called with the lock released, because getSystemStatus takes the same non-recursive mutex
  // itself. It runs for unchanged values too.
  std::string text = getSystemStatus(v);
  std::lock_guard<std::mutex> lk(stateLock());
  state().rcvdQXmessage.SystemError = std::move(text);
}

}  // namespace qx
