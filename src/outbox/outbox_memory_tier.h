// The outbox's memory tier: records that wait in memory while the file
// cannot take them, and refused ones the file could not set aside, oldest
// first, within a bound on their documents' bytes (the oldest give way).
// They are lost on a restart.
//
// Not locked: every call REQUIRES the outbox's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace qx {

class MemoryTier {
 public:
  struct Record {
    uint64_t serial = 0;  // names it while the lock is released for its delivery
    std::vector<uint8_t> doc;
    std::string idText;
    std::string reason;    // set aside: the server's reason
    int64_t atSeconds = 0;  // set aside: when
    std::chrono::steady_clock::time_point madeAt{};
    bool clockUnset = false;
    int32_t zoneOffset = 0;
    bool corrected = false;  // doc carries its true time
  };

  explicit MemoryTier(int64_t limitBytes) : limitBytes_(limitBytes) {}

  // Keeps `rec` behind the others of its kind (waiting, or set aside when it
  // has a reason); past the bound the oldest give way, set-aside ones first,
  // with "Outbox memory full: dropped <n> oldest kept records". The newest
  // always stays, and so does the record under delivery.
  void keep(Record rec, std::vector<std::string>* lines);

  int64_t waiting() const { return static_cast<int64_t>(waiting_.size()); }
  int64_t setAside() const { return static_cast<int64_t>(aside_.size()); }
  bool empty() const { return waiting_.empty() && aside_.empty(); }

  // The oldest record of a kind (nullptr when there is none), and its
  // removal once the file has taken it.
  const Record* oldest(bool aside) const;
  void dropOldest(bool aside);

  // The oldest waiting record, held in place until doneSending(): the bound
  // does not drop it and the file does not take it meanwhile.
  const Record* startSending();
  void doneSending() { sending_ = false; }
  bool sending() const { return sending_; }

  // Calls `f` with every record, waiting and set aside, to change its
  // document in place (it keeps its size).
  template <typename F>
  void forEach(F f) {
    for (Record& r : waiting_) f(r);
    for (Record& r : aside_) f(r);
  }

  // The waiting record `serial` (nullptr when it is gone), and its removal.
  const Record* find(uint64_t serial) const;
  void remove(uint64_t serial);

 private:
  int64_t limitBytes_;
  std::deque<Record> waiting_;  // newer than every record in the file
  std::deque<Record> aside_;    // refused, the file could not take them
  int64_t bytes_ = 0;
  uint64_t nextSerial_ = 0;
  bool sending_ = false;
};

}  // namespace qx
