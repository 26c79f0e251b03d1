#include "clock/server_time.h"

#include <chrono>
#include <mutex>

#include "clock/system_date.h"
#include "common/clock_step.h"
#include "common/log.h"
#include "mongo/mongo_client.h"
#include "mongo/status_notes.h"
#include "state/station_state.h"

namespace qx {
namespace {

// REQUIRES: `doc` initialised before the owner goes out of scope.
struct StackBson {
  bson_t doc;
  ~StackBson() { bson_destroy(&doc); }
};

}  // namespace

ServerTimeOutcome getTimeFromMongoServer() {
  std::string addr;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    addr = state().mongoServerAddr;
  }
  // The client is closed when it goes out of scope, after the date is set.
  ClientOrError c = createClient(addr, serverTimeDeadlines());
  if (!c.client) {
    noteDatabaseUnreachable();
    return {false, false, c.error};
  }

  StackBson command;
  bson_init(&command.doc);
  BSON_APPEND_INT32(&command.doc, "hostInfo", 1);
  ReadPrefsPtr primary(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
  StackBson reply;  // initialised by the driver whatever the outcome
  bson_error_t error{};
  bool ok = mongoc_client_command_simple(c.client.get(), "qxdata", &command.doc, primary.get(),
                                         &reply.doc, &error);
  MaybeError failure;
  if (!ok) failure = clientError(c.client.get(), error);
  const bool reached = ok || serverAnswered(error);
  if (!reached) noteDatabaseUnreachable();
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().err = failure;
  }
  if (failure) {
    logLine(failure->message);
    return {false, reached, failure};
  }
  if (auto secs = serverTimeSeconds(&reply.doc)) {
    return {true, true,
            SetSystemDate(std::chrono::system_clock::time_point(std::chrono::seconds(*secs)))};
  }
  return {false, true, Error{"no usable time in the server's hostInfo reply"}};
}

}  // namespace qx
