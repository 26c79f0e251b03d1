/*
 * Decodes tip and idle temperature messages of ports A and B into the shared station state. Each
 * public handler only pairs one of three decoders with a port table; the decoder trims the bytes,
 * takes the state lock and does its writes under it. The fields of rcvdQXmessage are common to
 * both ports, while the fields reached through the table belong to one port.
 */
#include "decoding/temperature_handlers.h"

#include <mutex>
#include <string>

#include "common/line_path.h"
#include "decoding/byte_text.h"
#include "decoding/decoding_bounds.h"
#include "decoding/number_reading.h"
#include "decoding/sample_lists.h"
#include "state/station_state.h"

namespace qx {
namespace {

// Pointers to members let one decoder body serve both ports: s.*p.tipTemp is tipTempA or tipTempB,
// depending on the table passed.
struct PortVariables {
  std::string_view port;
  bool convertFahrenheit;  // port A converts, port B keeps the reading as sent
  std::string StationState::*tipInUse;
  std::string StationState::*temperatureUnit;
  std::string StationState::*tipTemp;
  SampleList StationState::*tempSlice;
  std::string StationState::*idleTemp;
};

// The initializers follow the field order of PortVariables; four of the pointers share one type,
// so swapping two of them would still compile.
const PortVariables kPortA{"A", true, &StationState::tipInUseA, &StationState::temperatureUnitA,
                           &StationState::tipTempA, &StationState::tempSliceA,
                           &StationState::idleTempA};
const PortVariables kPortB{"B", false, &StationState::tipInUseB, &StationState::temperatureUnitB,
                           &StationState::tipTempB, &StationState::tempSliceB,
                           &StationState::idleTempB};

QX_LINE_PATH void processTipTemperature(std::string_view msgByte, const PortVariables& p) {
  std::string_view v = trimNulBytes(msgByte);
  std::lock_guard<std::mutex> lk(stateLock());
  StationState& s = state();
  QXMessage& m = s.rcvdQXmessage;
  if (size_t f = v.find('F'); f != std::string_view::npos) {
    if (p.convertFahrenheit) {
      // For example, "662F" on port A has its 'F' at index 3, so "662" is read and stored as "350"
      // with unit "C".
      m.TipTemperature = fahrenheitToCelsiusText(readNumber(v.substr(0, f)));
      setText(m.TemperatureUnit, "C");
    } else {
      setText(m.TipTemperature, keptValue(v.substr(0, f)));
      setText(m.TemperatureUnit, "F");
    }
    setText(s.*p.temperatureUnit, m.TemperatureUnit);
  }
  // This searches the incoming text, not the unit just written, so a converted "662F" does not
  // enter here.
  if (size_t c = v.find('C'); c != std::string_view::npos) {
    setText(m.TipTemperature, keptValue(v.substr(0, c)));
    setText(m.TemperatureUnit, "C");
    setText(s.*p.temperatureUnit, "C");
  }
  setText(m.TipInUse, p.port);
  setText(s.*p.tipInUse, p.port);
  setText(s.*p.tipTemp, m.TipTemperature);
  appendSample(s.*p.tempSlice, m.TipTemperature);
}

void processIdleFahrenheit(std::string_view msgByte, const PortVariables& p) {
  std::string_view v = trimNulBytes(msgByte);
  std::lock_guard<std::mutex> lk(stateLock());
  StationState& s = state();
  s.rcvdQXmessage.TipInUse = p.port;
  // substr(5, 3) takes indexes 5 to 7, so eight characters are the fewest that fill it.
  if (v.size() >= 8) {
    s.rcvdQXmessage.IdleTemp = fahrenheitToCelsiusText(readNumber(v.substr(5, 3)));
    s.*p.idleTemp = s.rcvdQXmessage.IdleTemp;
  }
  s.*p.tipInUse = p.port;
}

void processIdleDecimal(std::string_view msgByte, const PortVariables& p) {
  std::string_view v = trimNulBytes(msgByte);
  std::lock_guard<std::mutex> lk(stateLock());
  StationState& s = state();
  s.rcvdQXmessage.TipInUse = p.port;
  if (v != " ") s.rcvdQXmessage.IdleTemp = shortestDecimalText(readNumber(v));
  s.*p.tipInUse = p.port;
}

}  // namespace

void processP31(std::string_view msgByte) { processTipTemperature(msgByte, kPortA); }
void processP32(std::string_view msgByte) { processTipTemperature(msgByte, kPortB); }
void processP33(std::string_view msgByte) { processIdleFahrenheit(msgByte, kPortA); }
void processP34(std::string_view msgByte) { processIdleFahrenheit(msgByte, kPortB); }
void processP36(std::string_view msgByte) { processIdleDecimal(msgByte, kPortA); }
void processP37(std::string_view msgByte) { processIdleDecimal(msgByte, kPortB); }

}  // namespace qx
