// The connection cycle: one function (runCycle) owns every database
// operation of a record, from the clock check to the disconnect; what the
// kinds of cycle do differently is data (CycleKind), not code.
//
// A cycle runs, in order: the clock check; its lead line ("MongoAddr" with the
// masked connection string); the client's creation within the cycle's
// budget, with "New Client created" and the driver's error text in the kind's
// order; the kind's connect line; then the body, which is handed the cycle
// and performs the operations (insert, look-up, count) through it, each with
// "Opened database collection" before or after it as the kind says; the
// heartbeat restart once the body tried an operation (insert kinds); and the
// disconnect, within what is left of the budget, as the client's owner is
// destroyed.
#pragma once

#include <bson/bson.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mongo/mongo_client.h"
#include "mongo/operations.h"

namespace qx {

enum class ClientLineOrder {
  ErrorThenNewClient,  // event records: the error text, then "New Client created"
  NewClientThenError,  // system records and the count: "New Client created", then the error text
  Silent,              // the probe: neither
};

// Where a cycle prints "Opened database collection".
enum class OpenedLine {
  None,             // the look-up
  BeforeOperation,  // system records and the count
  AfterOperation,   // event records: after each insert
};

struct CycleKind {
  const char* collection;        // in "logdata" (none for the probe)
  CycleDeadlines (*deadlines)();  // read from settings() when the cycle starts
  bool clockCheck;               // step 1
  // Step 2: printed with the masked connection string, or, with
  // leadWithSubject, with the subject the caller names (the count's address);
  // null for none.
  const char* leadLine;
  bool leadWithSubject;
  ClientLineOrder order;           // step 3
  const char* clientErrorPrefix;   // printed before the creation error text, or null
  const char* connectLine;         // step 5, or null for none
  OpenedLine opened;               // step 8
  bool heartbeatRestart;           // step 10, once the body tried an operation
};

// An event record ("qxdata"): the live record, the outbox's batches and the
// single documents the outbox sends again.
inline constexpr CycleKind kEventCycle{
    kEventCollection, eventCycleDeadlines, true, "MongoAddr", false,
    ClientLineOrder::ErrorThenNewClient, nullptr, "Connect to Send Data",
    OpenedLine::AfterOperation, true};

// The outbox's look-up of which documents of a batch "qxdata" holds: the
// event record's cycle with no "Opened database collection" and no
// heartbeat restart.
inline constexpr CycleKind kLookUpCycle = [] {
  CycleKind k = kEventCycle;
  k.opened = OpenedLine::None;
  k.heartbeatRestart = false;
  return k;
}();

// getSysdataRecordCount: its own lead line with the box's address, no
// "MongoAddr" and no connect line, no heartbeat restart.
inline constexpr CycleKind kSysdataCountCycle{
    kSystemCollection, systemCycleDeadlines, true,
    "getSysdataRecordCount() with macaddress: ", true,
    ClientLineOrder::NewClientThenError, "error connecting in getSysdataRecordCount(): ", nullptr,
    OpenedLine::BeforeOperation, false};

// Whether the server answers at all (the outbox's wait for the clock before
// it sends records stamped with the clock unset): a "ping" within the event
// cycle's deadlines, no clock check and no line.
inline constexpr CycleKind kProbeCycle{
    nullptr, eventCycleDeadlines, false, nullptr, false, ClientLineOrder::Silent, nullptr, nullptr,
    OpenedLine::None, false};

// A system record's insert ("sysdata") with the writer's connect line. Its
// clock check is the write sequence's own, before the count.
constexpr CycleKind systemRecordCycle(const char* connectLine) {
  return {kSystemCollection, systemCycleDeadlines, false, "MongoAddr", false,
          ClientLineOrder::NewClientThenError, nullptr, connectLine,
          OpenedLine::BeforeOperation, true};
}

// One cycle as its body sees it: the operations on its client.
class Cycle {
 public:
  Cycle(const Cycle&) = delete;
  Cycle& operator=(const Cycle&) = delete;

  // The insert of `docs` into the kind's collection (insertDocuments). One
  // operation deadline bounds every insert of a cycle: one begun after it
  // has passed is not sent, and its records are to be tried again.
  InsertResult insert(const std::vector<const BsonPtr*>& docs);
  // The look-up of `ids` in the kind's collection (storedAmong).
  std::optional<std::vector<bool>> storedAmong(const std::vector<bson_oid_t>& ids);
  // The count of the documents that match `filter` (countDocuments).
  CountResult count(const bson_t* filter);
  // Whether the server answers a "ping" (pingAnswered).
  bool ping();

 private:
  friend void runCycle(const CycleKind&, const std::function<void(Cycle&)>&, const std::string&);
  Cycle(const CycleKind& kind, ClientPtr client, Millis operation)
      : kind_(kind), client_(std::move(client)), operation_(operation) {}
  void beforeOperation();
  void afterOperation();

  const CycleKind& kind_;
  ClientPtr client_;  // null when the client could not be created
  Millis operation_;
  std::optional<std::chrono::steady_clock::time_point> operationEnds_;
  bool operated_ = false;
};

// Runs one cycle of `kind` around `body` (see the top of this file); returns
// once the client is closed. `subject` goes with the lead line of a kind
// that prints one. REQUIRES: the state lock is not held.
void runCycle(const CycleKind& kind, const std::function<void(Cycle&)>& body,
              const std::string& subject = "");

// Whether a record found stored before says so ("ObjectID(...) was stored
// before": the outbox's delivery) or shows only the server's text (the live
// record, whose kept copy reached the server first).
enum class StoredBeforeLine { Omitted, Printed };

// Cycle steps 9 and 11 after an insert: a failure of the whole batch prints
// its text once and nothing for each record; else, for each record in order,
// its error text when it has one, then its id and "Writing into collection"
// when stored, or `ObjectID("<hex>") was stored before` (as `storedBefore`
// says).
void reportInsert(const InsertResult& result, StoredBeforeLine storedBefore);

}  // namespace qx
