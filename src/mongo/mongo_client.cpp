/*
 * Turns a connection string and a pair of deadlines into a driver client that works within one
 * time budget, and opens collections on it. createClient gives either a client or an error, and
 * the driver's own error texts pass through maskSecrets on the way, as do those clientError makes
 * for later operations.
 */
#include "mongo/mongo_client.h"

#include <algorithm>
#include <limits>

#include "mongo/mongo_driver.h"
#include "mongo/uri_mask.h"

namespace qx {
namespace {

// Keeps the value between 1 and the int32_t maximum: a deadline of 0 or below becomes 1 ms, and an
// oversized one cannot wrap in the cast.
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
  // The budget starts before the driver does anything for this cycle.
  auto budget = std::make_shared<CycleBudget>(deadlines.operation);
  bson_error_t err{};
  UriPtr parsed(mongoc_uri_new_with_error(uri.c_str(), &err));
  if (!parsed) {
    out.error = Error{maskSecrets(err.message, uri)};
    return out;
  }
  int32_t op = toMsOption(deadlines.operation);
  // Connecting may not outlast the operation: with connect 5000 and operation 3000, both options
  // become 3000.
  int32_t connect = std::min(toMsOption(deadlines.connect), op);
  mongoc_uri_set_option_as_int32(parsed.get(), MONGOC_URI_CONNECTTIMEOUTMS, connect);
  mongoc_uri_set_option_as_int32(parsed.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, op);
  mongoc_uri_set_option_as_int32(parsed.get(), MONGOC_URI_SOCKETTIMEOUTMS, op);

  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(parsed.get(), &err);
  if (client == nullptr) {
    out.error = Error{maskSecrets(err.message, uri)};
    return out;
  }
  // Attached before any operation runs, because the driver opens its connections on the first one.
  budget->attach(client);
  out.client = ClientPtr(client, ClientDeleter{budget});
  // Under version 2 the server's own errors carry the domain MONGOC_ERROR_SERVER, which
  // serverAnswered relies on.
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  return out;
}

Error clientError(mongoc_client_t* client, const bson_error_t& e) {
  return clientError(client, std::string(e.message));
}

Error clientError(mongoc_client_t* client, const std::string& text) {
  const mongoc_uri_t* uri = client ? mongoc_client_get_uri(client) : nullptr;
  // Without a client there is no connection string to mask by, so the text is passed on unchanged.
  if (uri == nullptr) return Error{text};
  return Error{maskSecrets(text, mongoc_uri_get_string(uri))};
}

CollectionPtr openCollection(mongoc_client_t* client, const char* db, const char* coll) {
  return CollectionPtr(mongoc_client_get_collection(client, db, coll));
}

}  // namespace qx
