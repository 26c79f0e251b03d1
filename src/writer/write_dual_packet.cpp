// writeDualPacket: one "qxdata" document per port at the end of an A+B packet.
#include <memory>
#include <mutex>
#include <string>

#include "writer/event_store.h"
#include "record/records.h"
#include "writer/writers.h"
#include "state/station_state.h"

namespace qx {
namespace {

std::string bracketed(const std::string& s) { return "[" + s + "]"; }

class PendingPair final : public PendingRecord {
 public:
  PendingPair(BuiltRecord a, BuiltRecord b) : a_(std::move(a)), b_(std::move(b)) {}
  std::vector<const BuiltRecord*> events() const override { return {&a_, &b_}; }
  std::vector<const BuiltRecord*> store() override { return storeDualPacket(a_, b_); }
  size_t bytes() const override { return a_.bytes() + b_.bytes(); }

 private:
  BuiltRecord a_, b_;
};

}  // namespace

void writeDualPacket() {
  // Both documents from one reading: the system-off writer may reset the
  // ports and the scanner may change the board number meanwhile.
  Item a, b;
  // The port sources of QX_ITEM_FIELDS (record/fields.h), for port A's
  // document and port B's.
#define QX_PORT_state(v) s.v, s.v
#define QX_PORT_stamp stamp.time, stamp.time
#define QX_PORT_port(v) s.v##A, s.v##B
#define QX_PORT_bracketed(v) bracketed(s.v), bracketed(s.v)
#define QX_PORT_bracketedPort(v) bracketed(s.v##A), bracketed(s.v##B)
#define QX_PORT_fixed(t) t, t
#define QX_SET_BOTH(F, kind, valueA, valueB) \
  a.F = fieldValue<FieldKind::kind>(valueA);  \
  b.F = fieldValue<FieldKind::kind>(valueB);
// A port source gives two values, port A's and port B's; the extra step
// expands it before QX_SET_BOTH takes them as two arguments.
#define QX_SET(F, kind, port) QX_SET_EXPANDED(F, kind, QX_PORT_##port)
#define QX_SET_EXPANDED(F, kind, values) QX_SET_BOTH(F, kind, values)
#define QX_FROM_STATE(F, key, kind, joint, port) QX_IF_TIME(kind, , QX_SET(F, kind, port))
#define QX_STAMPED(F, key, kind, joint, port) QX_IF_TIME(kind, QX_SET(F, kind, port), )
  {
    std::lock_guard<std::mutex> lk(stateLock());
    const StationState& s = state();
    QX_ITEM_FIELDS(QX_FROM_STATE)
  }
  const RecordStamp stamp = takeRecordStamp();  // one stamp for both documents
  QX_ITEM_FIELDS(QX_STAMPED)
#undef QX_STAMPED
#undef QX_FROM_STATE
#undef QX_SET_EXPANDED
#undef QX_SET
#undef QX_SET_BOTH
#undef QX_PORT_fixed
#undef QX_PORT_bracketedPort
#undef QX_PORT_bracketed
#undef QX_PORT_port
#undef QX_PORT_stamp
#undef QX_PORT_state

  BuiltRecord builtA, builtB;
  builtA.fields = fieldsOf(a);
  builtA.rec = encodeRecord(builtA.fields);
  builtB.fields = fieldsOf(b);
  builtB.rec = encodeRecord(builtB.fields);
  builtA.stamp = builtB.stamp = stamp;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().sendDataToServer = kEmpty;
  }
  handToWriter(std::make_unique<PendingPair>(std::move(builtA), std::move(builtB)));
}

}  // namespace qx
