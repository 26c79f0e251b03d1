/*
 * Runs a scanner thread from start to end: it takes the bound device from the shared state, opens
 * it and blocks on its events until the reader has no more. Key names gather in a string local to
 * the thread, and the ENTER key publishes them as unitArrivedId under the state lock.
 */
#include <mutex>
#include <optional>
#include <string>

#include "common/log.h"
#include "peripherals/barcode_scanner.h"
#include "peripherals/key_names.h"
#include "peripherals/key_reader.h"
#include "state/station_state.h"

namespace qx {
namespace {

// The left shift key only changes letters' case, so its name is dropped from
// a code; the right shift key keeps its name.
std::string withoutLeftShift(std::string code) {
  static const std::string kLeftShift = "L_SHIFT";
  // Searching from the start again after each erase also catches a name formed by the joined ends.
  // "AL_SHIFT1" becomes "A1".
  for (size_t pos; (pos = code.find(kLeftShift)) != std::string::npos;) {
    code.erase(pos, kLeftShift.size());
  }
  return code;
}

}  // namespace

void handleScannerEvent(const input_event& ev, std::string& inputString) {
  if (ev.type != EV_KEY) return;
  // Counting releases alone adds a held key once, however often it repeats.
  if (ev.value != 0) return;  // a press (1) or an auto-repeat (2)
  std::string_view name = keyName(ev.code);
  if (name != "ENTER") {
    inputString += name;
    return;
  }
  logLine("a", inputString);
  std::string id;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    // An ENTER with nothing before it keeps the previous id, which is then logged again.
    if (!inputString.empty()) state().unitArrivedId = withoutLeftShift(inputString);
    id = state().unitArrivedId;
  }
  logLine("unitArrived", id);
  inputString.clear();
}

void InitBarcodeScanner() {
  setThreadName("scanner");
  std::optional<InputDevice> device;
  {
    // The device is copied under the lock, which is released before the open and the long read
    // loop.
    std::lock_guard<std::mutex> lk(stateLock());
    if (!state().scanDetected) return;
    device = state().rdscan;
  }
  logLine("Reading scanner...");
  KeyReaderOpen opened =
      device ? openKeyReader(*device) : KeyReaderOpen{nullptr, Error{"no key reader bound"}};
  if (opened.error) {
    logLine(opened.error->message);
    return;
  }
  std::string inputString;
  while (std::optional<input_event> ev = opened.reader->next()) {
    handleScannerEvent(*ev, inputString);
  }
}

}  // namespace qx
