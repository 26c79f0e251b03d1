// The fallback time source: the database server's clock ("hostInfo").
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>

#include "common/error.h"

namespace qx {

// Seconds since 1970-01-01 UTC from a "hostInfo" reply: the first element of
// its "system" sub-document, a UTC datetime. Nothing when that element is
// missing or not a datetime, or when the instant is not between September
// 2001 and November 2286 (a 13-digit millisecond count): a server clock
// outside that span is wrong, and the box keeps trying.
std::optional<int64_t> serverTimeSeconds(const bson_t* reply);

// What became of one server-time query.
struct ServerTimeOutcome {
  bool gotTime = false;  // the server gave a usable time, handed to SetSystemDate
  bool reached = false;  // the server answered (a reply, or an error of its own)
  MaybeError error;      // why the clock was not set: the server's failure, or
                         // SetSystemDate's when gotTime; nothing once it is set
};

// Asks the server of `mongoServerAddr` for "hostInfo" on database "qxdata"
// (primary read preference) within the connect deadline, keeps the outcome
// in `err`, prints the error text on failure, and sets the system date from
// the server's current time. Prints nothing else.
// REQUIRES: the state lock is not held.
ServerTimeOutcome getTimeFromMongoServer();

}  // namespace qx
