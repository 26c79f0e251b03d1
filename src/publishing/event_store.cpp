#include "publishing/event_store.h"

#include <chrono>

#include "common/log.h"
#include "publishing/clock_check.h"
#include "publishing/cycle.h"
#include "publishing/outbox_send.h"
#include "publishing/record_print.h"

namespace qx {
namespace {

ClientPtr openEventCycle(const CycleDeadlines& deadlines) {
  clockCheck();
  return openCycle(deadlines, ClientLineOrder::ErrorThenNewClient, "Connect to Send Data");
}

}  // namespace

size_t BuiltRecord::bytes() const {
  // The document, and the print fields, which hold about as much again.
  return rec.doc ? 2 * static_cast<size_t>(rec.doc.get()->len) : 0;
}

void storeEventRecord(const BuiltRecord& r) {
  // While kept records wait, this one joins them rather than holding the
  // writer for another deadline.
  const bool divert = outboxHolding();
  ClientPtr client;
  if (!divert) client = openEventCycle(eventCycleDeadlines());
  printRecord(r.fields);

  bool kept = divert && keepEventRecord(r.rec);
  if (divert && !kept) {
    // The outbox cannot take it (read-only or full flash): the server is
    // tried as if there were no outbox.
    client = openEventCycle(eventCycleDeadlines());
  }
  if (!kept) {
    InsertOutcome out = insertInto(client.get(), kEventCollection, r.rec.doc.get());
    logLine("Opened database collection");
    reportInsert(out, r.rec.id);
    if (!out.inserted && (divert || !keepEventRecord(r.rec))) noteLostRecord(r.rec);
  }
  client.reset();  // disconnect
}

void storeDualPacket(const BuiltRecord& a, const BuiltRecord& b) {
  const bool divert = outboxHolding();
  const CycleDeadlines deadlines = eventCycleDeadlines();
  ClientPtr client;
  if (!divert) client = openEventCycle(deadlines);
  printRecord(a.fields);
  printRecord(b.fields);

  bool keptA = false, keptB = false;
  if (divert) {
    keptA = keepEventRecord(a.rec);
    keptB = keepEventRecord(b.rec);
    if (keptA && keptB) return;
    // The outbox cannot take them (read-only or full flash): both are tried
    // on the server as if there were no outbox (a kept one is then sent
    // twice, once stored and once reported as stored before).
    client = openEventCycle(deadlines);
  }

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
  if (!outA.inserted && !(divert ? keptA : keepEventRecord(a.rec))) noteLostRecord(a.rec);
  if (!outB.inserted && !(divert ? keptB : keepEventRecord(b.rec))) noteLostRecord(b.rec);
  client.reset();  // disconnect
}

void keepOverflowingRecord(const BuiltRecord& r) {
  logLine("Writer queue full:", objectIdText(r.rec.id), "goes straight to the outbox");
  if (!keepEventRecord(r.rec)) logLine("Record", objectIdText(r.rec.id), "is lost");
}

}  // namespace qx
