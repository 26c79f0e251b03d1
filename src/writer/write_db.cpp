// writeDB: the joint waiting in the hand-off slot becomes one "qxdata" document.
#include <memory>
#include <mutex>
#include <string>

#include "writer/event_store.h"
#include "record/records.h"
#include "record/slot_message.h"
#include "writer/writers.h"
#include "state/station_state.h"

namespace qx {
namespace {

class PendingJoint final : public PendingRecord {
 public:
  explicit PendingJoint(BuiltRecord r) : r_(std::move(r)) {}
  // Points into this object, so the pointers hold only while it lives; the queue's entries share
  // ownership of it for that reason.
  std::vector<const BuiltRecord*> events() const override { return {&r_}; }
  std::vector<const BuiltRecord*> store() override { return storeEventRecord(r_); }
  size_t bytes() const override { return r_.bytes(); }

 private:
  BuiltRecord r_;
};

}  // namespace

void writeDB() {
  std::string slot;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    // Copied out so that the decoding below runs without the lock.
    slot = state().sendDataToServer;
  }
  if (slot == kEmpty) return;

  // The record is built and stamped now, when the joint ended; the writer
  // thread stores it.
  QXMessage msg = decodeSlotMessage(slot);
  Item item;
  // The joint sources of QX_ITEM_FIELDS (record/fields.h).
#define QX_JOINT_msg(F) msg.F
#define QX_JOINT_event(F) solderEventText(msg.F)
#define QX_JOINT_state(v) s.v
#define QX_JOINT_stamp stamp.time
// Pasting QX_JOINT_ before the source selects its macro: msg(x) becomes msg.x, state(x) becomes
// s.x.
#define QX_SET(F, kind, joint) item.F = fieldValue<FieldKind::kind>(QX_JOINT_##joint);
// Leaves out the time fields, as stamp is not declared until this pass is over; QX_STAMPED fills
// just those in a second pass.
#define QX_FROM_STATE(F, key, kind, joint, port) QX_IF_TIME(kind, , QX_SET(F, kind, joint))
#define QX_STAMPED(F, key, kind, joint, port) QX_IF_TIME(kind, QX_SET(F, kind, joint), )
  {
    std::lock_guard<std::mutex> lk(stateLock());
    const StationState& s = state();
    QX_ITEM_FIELDS(QX_FROM_STATE)
  }
  const RecordStamp stamp = takeRecordStamp();
  QX_ITEM_FIELDS(QX_STAMPED)
#undef QX_STAMPED
#undef QX_FROM_STATE
#undef QX_SET
#undef QX_JOINT_stamp
#undef QX_JOINT_state
#undef QX_JOINT_event
#undef QX_JOINT_msg

  BuiltRecord built;
  built.fields = fieldsOf(item);
  built.rec = encodeRecord(built.fields);
  built.stamp = stamp;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    // Without this the next call would find the same joint and hand it over again.
    state().sendDataToServer = kEmpty;
  }
  // The state lock is released by now: without a running writer thread, store() runs inside this
  // call and requires that lock to be free.
  handToWriter(std::make_unique<PendingJoint>(std::move(built)));
}

}  // namespace qx
