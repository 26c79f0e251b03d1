// The database writers. Each writer takes no
// arguments and returns nothing: it builds and stamps its record on its
// caller's thread and hands it to the writer thread (writer/writer_queue.h),
// which runs its connection cycle (a fresh client per operation, closed
// before the next record). None of them waits on the network.
#pragma once

#include <cstdint>
#include <string>

#include "common/line_path.h"

namespace qx {

void writeDB();                        // the joint waiting in the hand-off slot -> "qxdata"
void writeDualPacket();                // one port-A and one port-B document -> "qxdata"
void writeP29();                       // status-change record -> "sysdata"
QX_LINE_PATH void writeSystemOnMsg();  // system-on record -> "sysdata"
// REQUIRES: stateLock() held. What writeSystemOnMsg() does once the record has
// been handed over (all it does for nearly every chunk); true when that was
// all there was to do.
QX_LINE_PATH bool systemOnMsgSentLocked();
void writeSystemOffMsg();              // system-off record -> "sysdata"
// The number of documents in "sysdata" whose "macaddress" is `macval`; 0 when
// the count cannot be had.
int32_t getSysdataRecordCount(const std::string& macval);

}  // namespace qx
