// The connection string as it may be printed: never with its password.
#pragma once

#include <string>

namespace qx {

// Returns `uri` with the password of its user-information part replaced by
// "*****" (a fixed run, so the log does not reveal the password's length);
// every other character is kept. A string the driver cannot parse is masked
// the same way when it has the "scheme://user:secret@" shape, since it may
// still carry a real password.
std::string maskConnectionString(const std::string& uri);

}  // namespace qx
