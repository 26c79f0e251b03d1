/*
 * Runs one database connection cycle and logs its steps in the order the kind asks for. runCycle
 * copies the server address, creates the client and lends a Cycle to the body, whose operations
 * each pass through beforeOperation and afterOperation. Those two record that something was tried
 * and place the "Opened database collection" line. reportInsert separately turns the outcomes of
 * an insert into log lines.
 */
#include "mongo/cycle.h"

#include <mutex>

#include "common/log.h"
#include "mongo/clock_check.h"
#include "mongo/heartbeat_restart.h"
#include "mongo/status_notes.h"
#include "mongo/uri_mask.h"
#include "state/station_state.h"

namespace qx {

void Cycle::beforeOperation() {
  operated_ = true;
  if (kind_.opened == OpenedLine::BeforeOperation) logLine("Opened database collection");
}

void Cycle::afterOperation() {
  if (kind_.opened == OpenedLine::AfterOperation) logLine("Opened database collection");
}

InsertResult Cycle::insert(const std::vector<const BsonPtr*>& docs) {
  beforeOperation();
  const auto now = std::chrono::steady_clock::now();
  InsertResult out;
  // The first insert finds operationEnds_ empty, so it starts the deadline and is not held back by
  // it. With an operation time of 5000 ms, a later insert begun 5000 ms or more after that start
  // gets a null client instead.
  if (client_ && operationEnds_ && now >= *operationEnds_) {
    // The driver's socket timeout bounds each insert on its own; the cycle's
    // one operation deadline has passed before this one was sent.
    out = insertDocuments(nullptr, kind_.collection, docs);
    for (RecordOutcome& r : out.records) r.reason = "operation deadline passed before the insert was sent";
  } else {
    if (!operationEnds_) operationEnds_ = now + operation_;
    out = insertDocuments(client_.get(), kind_.collection, docs);
  }
  afterOperation();
  return out;
}

std::optional<std::vector<bool>> Cycle::storedAmong(const std::vector<bson_oid_t>& ids) {
  beforeOperation();
  // The qx:: is needed: inside the class the plain name finds this member, which hides the free
  // function.
  std::optional<std::vector<bool>> have = qx::storedAmong(client_.get(), kind_.collection, ids);
  afterOperation();
  return have;
}

CountResult Cycle::count(const bson_t* filter) {
  beforeOperation();
  CountResult n = countDocuments(client_.get(), kind_.collection, filter);
  afterOperation();
  return n;
}

bool Cycle::ping() {
  beforeOperation();
  const bool answered = pingAnswered(client_.get());
  afterOperation();
  return answered;
}

void runCycle(const CycleKind& kind, const std::function<void(Cycle&)>& body,
              const std::string& subject) {
  if (kind.clockCheck) clockCheck();
  std::string addr;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    addr = state().mongoServerAddr;
  }
  if (kind.leadLine != nullptr) {
    logLine(kind.leadLine, kind.leadWithSubject ? subject : maskConnectionString(addr));
  }
  const CycleDeadlines deadlines = kind.deadlines();
  ClientOrError c = createClient(addr, deadlines);
  if (c.error) noteClientFailure(*c.error);
  auto errorLine = [&] {
    if (!c.error) return;
    if (kind.clientErrorPrefix) {
      logLine(kind.clientErrorPrefix, c.error->message);
    } else {
      logLine(c.error->message);
    }
  };
  // A Silent kind matches neither branch, so its creation error is not printed here, though
  // noteClientFailure has already been given it.
  if (kind.order == ClientLineOrder::ErrorThenNewClient) {
    errorLine();
    logLine("New Client created");
  } else if (kind.order == ClientLineOrder::NewClientThenError) {
    logLine("New Client created");
    errorLine();
  }
  if (kind.connectLine) logLine(kind.connectLine);

  Cycle cycle(kind, std::move(c.client), deadlines.operation);
  // The body runs even when no client was created; its operations then pass a null client on and
  // return their own results.
  body(cycle);
  // operated_ is set before an operation starts, so a failed attempt also restarts the timers,
  // while a body that tried nothing leaves them alone.
  if (kind.heartbeatRestart && cycle.operated_) restartHeartbeatTimers();
}  // the cycle's client is destroyed here: the disconnect

void reportInsert(const InsertResult& result, StoredBeforeLine storedBefore) {
  if (result.batch) {
    logLine(result.batch->reason);
    return;
  }
  for (const RecordOutcome& r : result.records) {
    if (!r.reason.empty()) logLine(r.reason);
    if (r.result == Outcome::Stored) {
      logLine(r.idText);
      logLine("Writing into collection");
    } else if (r.result == Outcome::StoredBefore && storedBefore == StoredBeforeLine::Printed) {
      logLine(r.idText, "was stored before");
    }
  }
}

}  // namespace qx
