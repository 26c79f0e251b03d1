/*
 * Splits each message at its colons, strips NUL bytes from code and value, and picks the handler
 * from the code's two digits. Joint counts are stored here directly, under the state lock. The
 * tip-temperature rule follows the whole batch, so handlers within the batch run before that
 * check.
 */
#include "decoding/dispatch.h"

#include <mutex>

#include "common/line_path.h"
#include "common/log.h"
#include "decoding/byte_text.h"
#include "decoding/decoding_bounds.h"
#include "decoding/identity_handlers.h"
#include "decoding/joint_cycle.h"
#include "decoding/number_reading.h"
#include "decoding/power_handlers.h"
#include "decoding/station_model.h"
#include "decoding/status_word.h"
#include "decoding/temperature_handlers.h"
#include "state/station_state.h"

namespace qx {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// P20 and P28 have no handler of their own: the joint count of a port, taken
// unchecked (cut to the kept length).
void setJointCount(const char* port, std::string_view value) {
  std::string_view v = keptValue(value);
  // One hold covers the shared message and the port's own copy, so other holders of the lock see
  // both change together.
  std::lock_guard<std::mutex> lk(stateLock());
  StationState& s = state();
  s.rcvdQXmessage.TipInUse = port;
  s.rcvdQXmessage.JointCount = std::string(v);
  if (port[0] == 'A') {
    s.tipInUseA = port;
    s.jointCountA = std::string(v);
  } else {
    s.jointCountB = std::string(v);
    s.tipInUseB = port;
  }
}

// NUL bytes removed; a copy only when there are any.
QX_LINE_PATH std::string_view withoutNul(std::string_view s, std::string& storage) {
  // The returned view points into either `s` or `storage`, so both must outlive its use.
  if (s.find('\0') == std::string_view::npos) return s;
  storage = withoutNulBytes(s);
  return storage;
}

}  // namespace

void dispatchMessage(std::string_view message) {
  size_t colon = message.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view rest = message.substr(colon + 1);
  // Declared before the views because these may point into them until the handler returns.
  std::string codeStorage, valueStorage;
  std::string_view code = withoutNul(message.substr(0, colon), codeStorage);
  // Without a second colon, find gives npos and the whole rest is the value; "P13:AB:9" gives
  // "AB".
  std::string_view value = withoutNul(rest.substr(0, rest.find(':')), valueStorage);

  // Checked after NUL removal, so the digit arithmetic below only sees 0 to 99.
  if (code.size() != 3 || code[0] != 'P' || !isDigit(code[1]) || !isDigit(code[2])) return;
  switch ((code[1] - '0') * 10 + (code[2] - '0')) {
    case 1: processP01(value); break;
    case 2: processP02(value); break;
    case 13: processP13(value); break;
    case 14: processP14(value); break;
    case 15: processP15(value); break;
    case 20: setJointCount("A", value); break;
    case 21: processP21(value); break;
    case 22: processP22(value); break;
    case 23: processP23(value); break;
    case 28: setJointCount("B", value); break;
    case 29: processP29(value); break;
    case 31: processP31(value); break;
    case 32: processP32(value); break;
    case 33: processP33(value); break;
    case 34: processP34(value); break;
    case 35: processP35(value); break;
    case 36: processP36(value); break;
    case 37: processP37(value); break;
    case 39:
      logLine("Value of P39 is", value);
      processP39(value);
      break;
    default: break;
  }
}

void applyTipTemperatureRule() {
  std::lock_guard<std::mutex> lk(stateLock());
  std::string& tip = state().rcvdQXmessage.TipTemperature;
  double t = readNumber(tip);
  // Both limits are kept: 2000 stays, while 2001 becomes "-1".
  if (t < -1 || t > 2000) tip = "-1";  // NaN compares false and stays
}

void processPvalues(const std::vector<std::string>& splitrev) {
  for (const std::string& message : splitrev) dispatchMessage(message);
  applyTipTemperatureRule();
}

}  // namespace qx
