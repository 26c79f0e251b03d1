/*
 * Builds driver clients whose waits are bounded by the configured deadlines. The deadline
 * functions pair the connect limit with an operation limit for each kind of work, and createClient
 * writes both into the parsed URI before making the client. Failures come back as an error with a
 * null client.
 */
#include "publishing/mongo_client.h"

#include <algorithm>
#include <limits>

#include "publishing/mongo_driver.h"

namespace qx {
namespace {

// Clamping also keeps the narrowing cast in range: 0 gives 1, and 2592000000 ms (30 days) gives
// 2147483647.
int32_t toMsOption(Millis d) {
  // The driver reads 0 as "no timeout"; a deadline is never that.
  auto ms = std::clamp<Millis::rep>(d.count(), 1, std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(ms);
}

}  // namespace

CycleDeadlines eventCycleDeadlines() {
  return {settings().connectDeadline, settings().eventOpDeadline};
}

CycleDeadlines systemCycleDeadlines() {
  return {settings().connectDeadline, settings().systemOpDeadline};
}

CycleDeadlines serverTimeDeadlines() {
  return {settings().connectDeadline, settings().connectDeadline};
}

ClientOrError createClient(const std::string& uri, const CycleDeadlines& deadlines) {
  ensureMongoDriver();
  ClientOrError out;
  if (uri.find('\0') != std::string::npos) {
    // The driver takes a C string; a cut-off string must not pass for the whole.
    out.error = Error{"Invalid URI: the connection string contains a NUL byte"};
    return out;
  }
  bson_error_t err{};
  UriPtr parsed(mongoc_uri_new_with_error(uri.c_str(), &err));
  if (!parsed) {
    out.error = driverError(err);
    return out;
  }
  int32_t op = toMsOption(deadlines.operation);
  // Connecting may not outlast the operation: 5000 ms to connect with 3000 ms to operate gives
  // 3000 for both.
  int32_t connect = std::min(toMsOption(deadlines.connect), op);
  // Set after parsing, these replace the same options given in the connection string.
  mongoc_uri_set_option_as_int32(parsed.get(), MONGOC_URI_CONNECTTIMEOUTMS, connect);
  mongoc_uri_set_option_as_int32(parsed.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, op);
  mongoc_uri_set_option_as_int32(parsed.get(), MONGOC_URI_SOCKETTIMEOUTMS, op);

  out.client.reset(mongoc_client_new_from_uri_with_error(parsed.get(), &err));
  if (!out.client) {
    out.error = driverError(err);
    return out;
  }
  mongoc_client_set_error_api(out.client.get(), MONGOC_ERROR_API_VERSION_2);
  return out;
}

// The collection refers to its client and must be released before it, as the local in insertInto
// is.
CollectionPtr openCollection(mongoc_client_t* client, const char* db, const char* coll) {
  return CollectionPtr(mongoc_client_get_collection(client, db, coll));
}

}  // namespace qx
