// The write sequence shared by the three system-record writers. The record's
// values are taken on the writer's caller's thread (takeSysdataSnapshot), the
// moment the writer is called; the sequence from the count line to the
// disconnect runs on the writer thread (writeSysdataRecord). Entry tests and
// closing steps stay with each writer.
#pragma once

#include <string>

#include "mongo/cycle.h"
#include "record/records.h"

namespace qx {

struct SysdataWriter {
  const char* countLine;    // printed with macaddr before the count
  const char* limitLine;    // printed with the count when the limit holds
  CycleKind cycle;          // the insert's cycle, with the writer's connect line
  bool portGate;            // status-change record: complete ports only
  bool statusOff;           // "OFF" instead of the status text of rawP29Value
};

// A system record as its writer was called: the box's address for the count,
// and either the record, built and stamped, or a closed port gate.
struct SysdataSnapshot {
  std::string mac;
  // The ports' identity epochs the record read: its port reset leaves a port
  // the station has spoken for since.
  uint32_t identityEpochA = 0, identityEpochB = 0;
  RecordStamp stamp;        // how rec.TimeStamp was stamped
  bool gateClosed = false;  // no complete port: nothing to report
  SysStat rec;
};

// One locked step: the values of `w`'s record, its time stamp, and (unless
// the gate is closed or the record is "OFF") systemStatusP29 set from
// rawP29Value. REQUIRES: the state lock is not held.
SysdataSnapshot takeSysdataSnapshot(const SysdataWriter& w);

enum class SysdataEnd {
  LimitReached,    // 5 or more records of this box: nothing else was done
  PortGateClosed,  // no complete port: connected, disconnected, nothing else
  Attempted,       // a record was printed and its insert tried
};

struct SysdataResult {
  SysdataEnd end;
  std::string status;  // the record's Status when Attempted
  uint32_t identityEpochA = 0, identityEpochB = 0;  // as the snapshot read them
};

// Runs the sequence for `snap`: the clock check, the count line and count,
// then the limit line, or the cycle with the record print, the insert and
// its outcome. REQUIRES: the state lock is not held.
SysdataResult writeSysdataRecord(const SysdataWriter& w, const SysdataSnapshot& snap);

// At this many records of one box, no system record is written.
inline constexpr int32_t kSysdataRecordLimit = 5;

}  // namespace qx
