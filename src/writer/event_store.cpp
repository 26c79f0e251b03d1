#include "writer/event_store.h"

#include <chrono>

#include "common/log.h"
#include "outbox/outbox.h"
#include "mongo/cycle.h"
#include "writer/outbox_send.h"
#include "record/record_print.h"
#include "status/status_board.h"

namespace qx {
namespace {

// Stored now, or stored before: a copy kept while this cycle ran reached
// the server first.
bool taken(const InsertOutcome& out) { return out.inserted || out.duplicateKey; }

}  // namespace

size_t BuiltRecord::bytes() const {
  // The document, and the print fields, which hold about as much again.
  return rec.doc ? 2 * static_cast<size_t>(rec.doc.get()->len) : 0;
}

std::vector<const BuiltRecord*> storeEventRecord(const BuiltRecord& r) {
  ClientPtr client = openEventCycle();
  printRecord(r.fields);
  InsertOutcome out = insertInto(client.get(), kEventCollection, r.rec.doc.get());
  logLine("Opened database collection");
  reportInsert(out, r.rec.id);
  client.reset();  // disconnect
  if (out.inserted && r.clockUnset) statusBoard().noteStoredWithUnsetClock();
  if (taken(out)) return {};
  return {&r};
}

std::vector<const BuiltRecord*> storeDualPacket(const BuiltRecord& a, const BuiltRecord& b) {
  const CycleDeadlines deadlines = eventCycleDeadlines();
  ClientPtr client = openEventCycle(deadlines);
  printRecord(a.fields);
  printRecord(b.fields);

  // One operation deadline bounds both inserts. The driver's socket timeout
  // bounds each insert on its own, so the port-B insert is not started once
  // the shared deadline has passed.
  const auto deadline = std::chrono::steady_clock::now() + deadlines.operation;
  // The port-A outcome is not reported, but a port-A document the server did
  // not take is kept like any other.
  InsertOutcome outA = insertInto(client.get(), kEventCollection, a.rec.doc.get());
  logLine("Opened database collection");
  InsertOutcome outB;
  if (client && std::chrono::steady_clock::now() >= deadline) {
    outB.error = Error{"operation deadline passed before the insert was sent"};
  } else {
    outB = insertInto(client.get(), kEventCollection, b.rec.doc.get());
  }
  logLine("Opened database collection");
  reportInsert(outB, b.rec.id);
  client.reset();  // disconnect
  if (outA.inserted && a.clockUnset) statusBoard().noteStoredWithUnsetClock();
  if (outB.inserted && b.clockUnset) statusBoard().noteStoredWithUnsetClock();
  std::vector<const BuiltRecord*> failed;
  if (!taken(outA)) failed.push_back(&a);
  if (!taken(outB)) failed.push_back(&b);
  return failed;
}

bool outboxInstalled() { return outbox() != nullptr; }

void printKeptRecord(const BuiltRecord& r) { printRecord(r.fields); }

void keepBuiltRecords(const std::vector<KeepEntry>& entries) {
  Outbox* box = outbox();
  if (box == nullptr || entries.empty()) return;
  std::vector<KeepDoc> docs;
  docs.reserve(entries.size());
  bool afterFailure = false;
  for (const KeepEntry& e : entries) {
    if (e.print) printRecord(e.rec->fields);
    const bson_t* d = e.rec->rec.doc.get();
    const uint8_t* data = bson_get_data(d);
    docs.push_back({std::vector<uint8_t>(data, data + d->len), objectIdText(e.rec->rec.id), e.builtAt,
                    e.rec->clockUnset});
    afterFailure = afterFailure || e.afterFailure;
  }
  box->keepMany(std::move(docs), afterFailure);
}

}  // namespace qx
