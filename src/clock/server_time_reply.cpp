#include "clock/server_time.h"

namespace qx {

std::optional<int64_t> serverTimeSeconds(const bson_t* reply) {
  bson_iter_t it, system;
  if (!bson_iter_init_find(&it, reply, "system") || !BSON_ITER_HOLDS_DOCUMENT(&it) ||
      !bson_iter_recurse(&it, &system) || !bson_iter_next(&system) ||
      !BSON_ITER_HOLDS_DATE_TIME(&system)) {
    return std::nullopt;
  }
  const int64_t millis = bson_iter_date_time(&system);
  // Within this span the first ten digits of the count are its whole seconds.
  if (millis < 1'000'000'000'000LL || millis >= 10'000'000'000'000LL) return std::nullopt;
  return millis / 1000;
}

}  // namespace qx
