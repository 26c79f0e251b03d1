// Giving a stored document's "timestamp" another value in place.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <vector>

namespace qx {

// Overwrites the UTC datetime "timestamp" of `doc` with `millis`; the
// document keeps its size, its "_id" and every other element. False when it
// has no such element.
bool overwriteTimestamp(bson_t* doc, int64_t millis);
// The same for a document held as its bytes.
bool overwriteTimestamp(std::vector<uint8_t>* bytes, int64_t millis);

}  // namespace qx
