// The write sequence shared by the three system-record writers, from the
// count line to the disconnect. Entry tests and closing steps stay with each
// writer.
#pragma once

#include <string>

namespace qx {

struct SysdataWriter {
  const char* countLine;    // printed with macaddr before the count
  const char* limitLine;    // printed with the count when the limit holds
  const char* connectLine;  // cycle step 5
  bool portGate;            // status-change record: complete ports only
  bool statusOff;           // "OFF" instead of the status text of rawP29Value
};

enum class SysdataEnd {
  LimitReached,    // 5 or more records of this box: nothing else was done
  PortGateClosed,  // no complete port: connected, disconnected, nothing else
  Attempted,       // a record was built, printed and its insert tried
};

struct SysdataResult {
  SysdataEnd end;
  std::string status;  // the record's Status when Attempted
};

// Runs the sequence for `w`. The clock check and entry test come first, from
// the caller. REQUIRES: the state lock is not held.
SysdataResult writeSysdataRecord(const SysdataWriter& w);

// At this many records of one box, no system record is written.
inline constexpr int32_t kSysdataRecordLimit = 5;

}  // namespace qx
