/*
 * Finds the ObjectId "_id" in a BSON document and reads its creation time from the id's leading
 * bytes; the time rests on the id lookup, so both give nullopt on the same input.
 */
#include "outbox/kept_record_time.h"

#include <bson/bson.h>

#include <algorithm>

namespace qx {

std::optional<std::chrono::system_clock::time_point> keptRecordMadeAt(
    const std::vector<uint8_t>& bytes) {
  const std::optional<RecordId> id = keptRecordId(bytes);
  if (!id) return std::nullopt;
  // The ObjectId's first four bytes: seconds since the epoch, big-endian.
  const RecordId& b = *id;
  // Widened before the shift, since a byte of 128 or more would overflow a signed int. 5E 0B E1 00
  // gives 1577836800, the start of 2020 in UTC.
  const uint32_t secs = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return std::chrono::system_clock::time_point(std::chrono::seconds(int64_t{secs}));
}

std::optional<RecordId> keptRecordId(const std::vector<uint8_t>& bytes) {
  bson_t doc;
  bson_iter_t it;
  if (!bson_init_static(&doc, bytes.data(), bytes.size()) ||
      !bson_iter_init_find(&it, &doc, "_id") || !BSON_ITER_HOLDS_OID(&it)) {
    return std::nullopt;
  }
  RecordId id;
  const uint8_t* b = bson_iter_oid(&it)->bytes;
  std::copy(b, b + id.size(), id.begin());
  return id;
}

}  // namespace qx
