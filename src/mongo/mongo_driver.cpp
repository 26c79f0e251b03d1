#include "mongo/mongo_driver.h"

#include <mongoc/mongoc.h>

#include <mutex>

namespace qx {
namespace {

void discardDriverLog(mongoc_log_level_t, const char*, const char*, void*) {}

}  // namespace

void ensureMongoDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The handler must be in place before mongoc_init, which can log itself.
    mongoc_log_set_handler(&discardDriverLog, nullptr);
    mongoc_init();
  });
}

}  // namespace qx
