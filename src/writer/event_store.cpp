#include "writer/event_store.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <variant>

#include "common/log.h"
#include "mongo/cycle.h"
#include "outbox/outbox.h"
#include "outbox/stamp_patch.h"
#include "record/record_print.h"
#include "status/status_board.h"
#include "writer/outbox_send.h"

namespace qx {
namespace {

// Stored now, or stored before: a copy kept while this cycle ran reached
// the server first.
bool taken(const InsertOutcome& out) { return out.inserted || out.duplicateKey; }

// `r` with its true time, when it was stamped with the clock unset and the
// clock has been set since: a copy, the same "_id" and the true "timestamp"
// in its document and its print. nullopt otherwise (it goes as it is).
std::optional<BuiltRecord> withTrueTime(const BuiltRecord& r) {
  const std::optional<RecordTime> t = trueRecordTime(r.stamp);
  if (!t || !r.rec.doc) return std::nullopt;
  BuiltRecord out;
  out.fields = r.fields;
  for (Field& f : out.fields) {
    if (std::holds_alternative<RecordTime>(f.value)) f.value = *t;
  }
  out.rec.doc = BsonPtr(bson_copy(r.rec.doc.get()));
  out.rec.id = r.rec.id;
  overwriteTimestamp(out.rec.doc.get(), toBsonMillis(*t));
  out.stamp = r.stamp;
  out.stamp.time = *t;
  return out;
}

// A record of `sent` (the record as it went: `corrected` when its time was
// given) that the server stored now.
void noteStored(const InsertOutcome& out, const BuiltRecord& sent, bool corrected) {
  if (!out.inserted) return;
  if (corrected) {
    statusBoard().noteTimeCorrected();
  } else if (sent.stamp.clockUnset) {
    statusBoard().noteStoredWithUnsetClock();
  }
}

}  // namespace

size_t BuiltRecord::bytes() const {
  // The document, and the print fields, which hold about as much again.
  return rec.doc ? 2 * static_cast<size_t>(rec.doc.get()->len) : 0;
}

std::vector<const BuiltRecord*> storeEventRecord(const BuiltRecord& r) {
  ClientPtr client = openEventCycle();
  const std::optional<BuiltRecord> fixed = withTrueTime(r);
  const BuiltRecord& sent = fixed ? *fixed : r;
  printRecord(sent.fields);
  InsertOutcome out = insertInto(client.get(), kEventCollection, sent.rec.doc.get());
  logLine("Opened database collection");
  reportInsert(out, r.rec.id);
  client.reset();  // disconnect
  noteStored(out, sent, fixed.has_value());
  // The keeper keeps the record as built; the outbox gives it its time.
  if (taken(out)) return {};
  return {&r};
}

std::vector<const BuiltRecord*> storeDualPacket(const BuiltRecord& a, const BuiltRecord& b) {
  const CycleDeadlines deadlines = eventCycleDeadlines();
  ClientPtr client = openEventCycle(deadlines);
  const std::optional<BuiltRecord> fixedA = withTrueTime(a), fixedB = withTrueTime(b);
  const BuiltRecord& sentA = fixedA ? *fixedA : a;
  const BuiltRecord& sentB = fixedB ? *fixedB : b;
  printRecord(sentA.fields);
  printRecord(sentB.fields);

  // One operation deadline bounds both inserts. The driver's socket timeout
  // bounds each insert on its own, so the port-B insert is not started once
  // the shared deadline has passed.
  const auto deadline = std::chrono::steady_clock::now() + deadlines.operation;
  // The port-A outcome is not reported, but a port-A document the server did
  // not take is kept like any other.
  InsertOutcome outA = insertInto(client.get(), kEventCollection, sentA.rec.doc.get());
  logLine("Opened database collection");
  InsertOutcome outB;
  if (client && std::chrono::steady_clock::now() >= deadline) {
    outB.error = Error{"operation deadline passed before the insert was sent"};
  } else {
    outB = insertInto(client.get(), kEventCollection, sentB.rec.doc.get());
  }
  logLine("Opened database collection");
  reportInsert(outB, b.rec.id);
  client.reset();  // disconnect
  noteStored(outA, sentA, fixedA.has_value());
  noteStored(outB, sentB, fixedB.has_value());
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
    const RecordStamp& stamp = e.rec->stamp;
    docs.push_back({std::vector<uint8_t>(data, data + d->len), objectIdText(e.rec->rec.id),
                    stamp.madeAt, stamp.clockUnset, stamp.zoneOffset, e.live});
    afterFailure = afterFailure || e.afterFailure;
  }
  box->keepMany(std::move(docs), afterFailure);
}

void liveCycleEnded(const std::vector<const BuiltRecord*>& events,
                    const std::vector<const BuiltRecord*>& failed) {
  Outbox* box = outbox();
  if (box == nullptr) return;
  std::vector<std::pair<RecordId, bool>> ended;
  for (const BuiltRecord* r : events) {
    RecordId id;
    std::copy(r->rec.id.bytes, r->rec.id.bytes + id.size(), id.begin());
    ended.emplace_back(id, std::find(failed.begin(), failed.end(), r) == failed.end());
  }
  box->liveCycleEnded(ended);
}

}  // namespace qx
