#include "decoding/identity_handlers.h"

#include <mutex>
#include <string>

#include "decoding/byte_text.h"
#include "decoding/record_writers.h"
#include "decoding/writer_calls.h"
#include "state/station_state.h"

namespace qx {
namespace {

struct IdentityRow {
  const char* port;                          // "A" or "B"
  std::string StationState::*tipInUse;       // tipInUseA / tipInUseB
  std::string QXMessage::*field;             // shared field
  size_t width;                              // characters taken, minimum length
  std::string StationState::*portVariable;   // per-port copy, read by the system records
  uint32_t StationState::*epoch;             // identityEpochA / identityEpochB
};

void processIdentity(std::string_view msgByte, const IdentityRow& row) {
  std::string_view v = trimNulBytes(msgByte);
  bool changed = false;
  {
    // One hold for the compare-and-set: the system-record writers on the
    // timer threads read and reset the port variables.
    std::lock_guard<std::mutex> lk(stateLock());
    StationState& s = state();
    std::string& field = s.rcvdQXmessage.*row.field;
    s.rcvdQXmessage.TipInUse = row.port;
    s.*row.tipInUse = row.port;
    // A value too short to hold an identity brings none: the shared field may
    // hold the other port's value, which must not be copied into this port.
    if (v.size() < row.width) return;
    ++(s.*row.epoch);
    field.assign(v.substr(0, row.width));
    if (s.*row.portVariable != field) {
      s.*row.portVariable = field;
      changed = true;
    }
  }
  if (changed) callWriter(recordWriters().writeP29);
}

}  // namespace

void processP13(std::string_view msgByte) {
  processIdentity(msgByte, {"A", &StationState::tipInUseA, &QXMessage::Cartridge, 12,
                            &StationState::cartridgeA, &StationState::identityEpochA});
}
void processP14(std::string_view msgByte) {
  processIdentity(msgByte, {"A", &StationState::tipInUseA, &QXMessage::SerialNumber, 8,
                            &StationState::serialNumberA, &StationState::identityEpochA});
}
void processP15(std::string_view msgByte) {
  processIdentity(msgByte, {"A", &StationState::tipInUseA, &QXMessage::LotCode, 8,
                            &StationState::lotCodeA, &StationState::identityEpochA});
}
void processP21(std::string_view msgByte) {
  processIdentity(msgByte, {"B", &StationState::tipInUseB, &QXMessage::Cartridge, 12,
                            &StationState::cartridgeB, &StationState::identityEpochB});
}
void processP22(std::string_view msgByte) {
  processIdentity(msgByte, {"B", &StationState::tipInUseB, &QXMessage::SerialNumber, 8,
                            &StationState::serialNumberB, &StationState::identityEpochB});
}
void processP23(std::string_view msgByte) {
  processIdentity(msgByte, {"B", &StationState::tipInUseB, &QXMessage::LotCode, 8,
                            &StationState::lotCodeB, &StationState::identityEpochB});
}

}  // namespace qx
