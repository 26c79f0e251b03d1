/*
 * Holds records in two queues, split by whether they carry a reason, with one running total of
 * document bytes over both. Every path that adds or takes out a record adjusts that total, because
 * keep() trims by it. startSending() pins the front of the waiting queue, which find() and
 * remove() reach later by serial; the pin lasts until doneSending().
 */
#include "outbox/outbox_memory_tier.h"

#include <algorithm>
#include <utility>

namespace qx {

void MemoryTier::keep(Record rec, std::vector<std::string>* lines) {
  // Counted before the moves below empty the document.
  bytes_ += static_cast<int64_t>(rec.doc.size());
  rec.serial = ++nextSerial_;
  if (rec.reason.empty()) {
    waiting_.push_back(std::move(rec));
  } else {
    aside_.push_back(std::move(rec));
  }
  // The oldest give way, set-aside ones first; the newest always stays. A
  // record under delivery stays too (it is the oldest waiting).
  int64_t dropped = 0;
  // With a limit of 100, three waiting documents of 40 bytes make 120, so one goes and 80 remain;
  // a lone one of 150 stays.
  while (bytes_ > limitBytes_ && waiting_.size() + aside_.size() > 1) {
    std::deque<Record>* from = &aside_;
    if (from->empty() || (from->size() == 1 && waiting_.empty())) from = &waiting_;
    if (from == &waiting_ && sending_) {
      if (waiting_.size() < 2) break;
      bytes_ -= static_cast<int64_t>(waiting_[1].doc.size());
      // Erasing here can shift the pinned front within the deque, so earlier Record pointers must
      // be looked up again by serial.
      waiting_.erase(waiting_.begin() + 1);
    } else {
      bytes_ -= static_cast<int64_t>(from->front().doc.size());
      from->pop_front();
    }
    ++dropped;
  }
  if (dropped > 0) {
    lines->push_back("Outbox memory full: dropped " + std::to_string(dropped) +
                     " oldest kept records");
  }
}

const MemoryTier::Record* MemoryTier::oldest(bool aside) const {
  const std::deque<Record>& from = aside ? aside_ : waiting_;
  return from.empty() ? nullptr : &from.front();
}

// Ignores sending_, so check sending() before dropping a waiting record.
void MemoryTier::dropOldest(bool aside) {
  std::deque<Record>& from = aside ? aside_ : waiting_;
  if (from.empty()) return;
  bytes_ -= static_cast<int64_t>(from.front().doc.size());
  from.pop_front();
}

const MemoryTier::Record* MemoryTier::startSending() {
  if (waiting_.empty()) return nullptr;
  sending_ = true;
  return &waiting_.front();
}

const MemoryTier::Record* MemoryTier::find(uint64_t serial) const {
  auto it = std::find_if(waiting_.begin(), waiting_.end(),
                         [&](const Record& r) { return r.serial == serial; });
  return it == waiting_.end() ? nullptr : &*it;
}

void MemoryTier::remove(uint64_t serial) {
  auto it = std::find_if(waiting_.begin(), waiting_.end(),
                         [&](const Record& r) { return r.serial == serial; });
  if (it == waiting_.end()) return;
  bytes_ -= static_cast<int64_t>(it->doc.size());
  waiting_.erase(it);
}

}  // namespace qx
