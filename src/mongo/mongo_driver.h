// One-time set-up of the MongoDB C driver for this process.
#pragma once

namespace qx {

// Initialises the driver once per process; later calls return at once.
// The driver's own diagnostic logging is silenced first (it would go to
// stderr, and the box's log is stdout only); the error texts the writers
// print come from the bson_error_t of each failed call, not from this log.
// Safe to call from any thread.
void ensureMongoDriver();

}  // namespace qx
