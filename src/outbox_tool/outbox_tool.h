// qxgate-outbox: the records the server refused for good, for a person.
//
//   qxgate-outbox [--file PATH] list             the set-aside records: id, time, reason
//   qxgate-outbox [--file PATH] export [FILE]    them as extended JSON, one per line
//   qxgate-outbox [--file PATH] release [ID...]  back to the waiting records (all without IDs)
//
// PATH defaults to the box's outbox file (under QXGATE_ROOT when set); a
// missing file is an error, not created. An ID is the record's "_id" in hex or
// as list prints it (ObjectID("<hex>")). The
// export is canonical extended JSON that mongoimport reads
// (`mongoimport --db logdata --collection qxdata --file FILE`). Released
// records are sent by the running gateway within a second, oldest first.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qx {

// Runs the command with `args` (without the program name); returns the exit
// status: 0 done, 1 failed, 2 usage error.
int runOutboxTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qx
