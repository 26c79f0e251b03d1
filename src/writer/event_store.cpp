#include "writer/event_store.h"

#include <algorithm>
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

// What follows a record's cycle, by what became of `sent` (the record as it
// went: `corrected` when it was given its true time): whether the writer
// keeps the record (as built: the outbox gives it its time), and the status
// board's counts of the records stored.
bool settle(const RecordOutcome& out, const BuiltRecord& sent, bool corrected) {
  switch (out.result) {
    case Outcome::Stored:
      if (corrected) {
        statusBoard().noteTimeCorrected();
      } else if (sent.stamp.clockUnset) {
        statusBoard().noteStoredWithUnsetClock();
      }
      return false;
    case Outcome::StoredBefore:  // a copy kept while this cycle ran reached the server first
      return false;
    case Outcome::TryAgain:
    case Outcome::Refused:     // the outbox sets it aside when the server refuses it again
    case Outcome::Unreadable:  // not an insert's answer
      return true;
  }
  return true;
}

}  // namespace

size_t BuiltRecord::bytes() const {
  // The document, and the print fields, which hold about as much again.
  return rec.doc ? 2 * static_cast<size_t>(rec.doc.get()->len) : 0;
}

std::vector<const BuiltRecord*> storeEventRecord(const BuiltRecord& r) {
  std::optional<BuiltRecord> fixed;
  InsertResult out;
  runCycle(kEventCycle, [&](Cycle& cycle) {
    fixed = withTrueTime(r);
    const BuiltRecord& sent = fixed ? *fixed : r;
    printRecord(sent.fields);
    out = cycle.insert({&sent.rec.doc});
    reportInsert(out, StoredBeforeLine::Omitted);
  });
  if (settle(out.records.front(), fixed ? *fixed : r, fixed.has_value())) return {&r};
  return {};
}

std::vector<const BuiltRecord*> storeDualPacket(const BuiltRecord& a, const BuiltRecord& b) {
  std::optional<BuiltRecord> fixedA, fixedB;
  InsertResult outA, outB;
  runCycle(kEventCycle, [&](Cycle& cycle) {
    fixedA = withTrueTime(a);
    fixedB = withTrueTime(b);
    const BuiltRecord& sentA = fixedA ? *fixedA : a;
    const BuiltRecord& sentB = fixedB ? *fixedB : b;
    printRecord(sentA.fields);
    printRecord(sentB.fields);
    // The port-A outcome is not reported, but a port-A document the server
    // did not take is kept like any other. The cycle's one operation
    // deadline bounds both inserts.
    outA = cycle.insert({&sentA.rec.doc});
    outB = cycle.insert({&sentB.rec.doc});
    reportInsert(outB, StoredBeforeLine::Omitted);
  });
  std::vector<const BuiltRecord*> failed;
  if (settle(outA.records.front(), fixedA ? *fixedA : a, fixedA.has_value())) failed.push_back(&a);
  if (settle(outB.records.front(), fixedB ? *fixedB : b, fixedB.has_value())) failed.push_back(&b);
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
