// A bounded first-in first-out stream of input events between the thread that
// reads a device and the thread that consumes its events.
#pragma once

#include <linux/input.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace qx {

class EventStream {
 public:
  static constexpr size_t kCapacity = 512;

  EventStream() = default;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Producer: appends `ev`, waiting while kCapacity events are buffered.
  // Returns false, dropping `ev`, once cancel() has been called.
  bool push(const input_event& ev);

  // Producer: no more events will come. The consumer still receives the
  // buffered ones, then the end.
  void end();

  // Consumer: the oldest event, waiting while none is buffered; nullopt once
  // the stream has ended and every buffered event has been taken.
  std::optional<input_event> next();

  // Consumer gone: wakes a producer waiting in push() and refuses further
  // events.
  void cancel();

 private:
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<input_event> events_;
  bool ended_ = false;
  bool cancelled_ = false;
};

}  // namespace qx
