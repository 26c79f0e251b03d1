/*
 * Changes the datetime's value bytes where they lie in the caller's buffer; the vector form wraps
 * its bytes without copying and calls the bson_t form.
 */
#include "outbox/stamp_patch.h"

namespace qx {

bool overwriteTimestamp(bson_t* doc, int64_t millis) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, "timestamp") || !BSON_ITER_HOLDS_DATE_TIME(&it)) return false;
  bson_iter_overwrite_date_time(&it, millis);
  return true;
}

bool overwriteTimestamp(std::vector<uint8_t>* bytes, int64_t millis) {
  bson_t doc;
  if (!bson_init_static(&doc, bytes->data(), bytes->size())) return false;
  return overwriteTimestamp(&doc, millis);
}

}  // namespace qx
