// A fresh, single-threaded MongoDB client for one connection cycle, and RAII
// owners of the driver's handles.
//
// Every database operation of the box opens its own client, uses it once and
// closes it (destroying the owner disconnects). The operation deadline is one
// budget for the client's whole life, from its creation to the end of its
// destruction (see mongo/budget_stream.h): handshake, every command and
// the end of sessions share it. The driver's own timeouts are set on the
// parsed URI object, never by editing the user's connection string:
//   connectTimeoutMS         = min(connect, operation)
//   serverSelectionTimeoutMS = operation
//   socketTimeoutMS          = operation
// A single-threaded client tries server selection once, so an unreachable or
// silent server fails the first operation within the operation deadline.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/settings.h"
#include "mongo/budget_stream.h"
#include "record/bson_ptr.h"

namespace qx {

// Destroys the client (which disconnects within the budget's remainder), then
// its budget, which the client's streams use up to their end.
struct ClientDeleter {
  std::shared_ptr<CycleBudget> budget;
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct DatabaseDeleter {
  void operator()(mongoc_database_t* d) const { mongoc_database_destroy(d); }
};
struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
struct ReadPrefsDeleter {
  void operator()(mongoc_read_prefs_t* p) const { mongoc_read_prefs_destroy(p); }
};

using ClientPtr = std::unique_ptr<mongoc_client_t, ClientDeleter>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using DatabasePtr = std::unique_ptr<mongoc_database_t, DatabaseDeleter>;
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;
using ReadPrefsPtr = std::unique_ptr<mongoc_read_prefs_t, ReadPrefsDeleter>;

struct CycleDeadlines {
  Millis connect;
  Millis operation;
};

// The deadlines of the box's cycles, read from settings() at each call.
CycleDeadlines eventCycleDeadlines();   // event-record inserts
CycleDeadlines systemCycleDeadlines();  // sysdata inserts and counts
CycleDeadlines serverTimeDeadlines();   // the server-time command: connect deadline only

struct ClientOrError {
  ClientPtr client;  // null when creation failed
  MaybeError error;  // the driver's error text when creation failed
};

// Parses `uri` with the driver and creates a single-threaded client with the
// given deadlines. Nothing goes over the network here: the driver connects on
// the first operation. A malformed or empty string gives the driver's error
// text (for example "Invalid host string in URI") and no client.
ClientOrError createClient(const std::string& uri, const CycleDeadlines& deadlines);

// The collection `coll` of database `db` of `client`. REQUIRES: client != null.
CollectionPtr openCollection(mongoc_client_t* client, const char* db, const char* coll);

// The message text of a driver error.
inline Error driverError(const bson_error_t& e) { return Error{e.message}; }

// The message text of an error of `client`'s operations, with the secrets of
// its connection string masked (see mongo/uri_mask.h).
Error clientError(mongoc_client_t* client, const bson_error_t& e);
// The same for a text the server sent (a write error's message).
Error clientError(mongoc_client_t* client, const std::string& text);

}  // namespace qx
