// When a kept event document was made, from its client-made "_id".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace qx {

// The creation time in the ObjectId "_id" of the BSON document `bytes` (whole
// seconds, the box's clock when the record was built); nullopt when the bytes
// are not a document with an ObjectId "_id".
std::optional<std::chrono::system_clock::time_point> keptRecordMadeAt(
    const std::vector<uint8_t>& bytes);

// The 12 bytes of a record's ObjectId "_id".
using RecordId = std::array<uint8_t, 12>;

// The ObjectId "_id" of the BSON document `bytes`; nullopt when it has none.
std::optional<RecordId> keptRecordId(const std::vector<uint8_t>& bytes);

}  // namespace qx
