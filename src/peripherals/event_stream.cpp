/*
 * One mutex guards the queue and both flags. Each wait also tests a flag, so end() frees a waiting
 * consumer and cancel() a waiting producer.
 */
#include "peripherals/event_stream.h"

namespace qx {

bool EventStream::push(const input_event& ev) {
  std::unique_lock<std::mutex> lk(mu_);
  notFull_.wait(lk, [&] { return cancelled_ || events_.size() < kCapacity; });
  if (cancelled_) return false;
  events_.push_back(ev);
  notEmpty_.notify_one();
  return true;
}

void EventStream::end() {
  std::lock_guard<std::mutex> lk(mu_);
  ended_ = true;
  notEmpty_.notify_all();
}

std::optional<input_event> EventStream::next() {
  std::unique_lock<std::mutex> lk(mu_);
  notEmpty_.wait(lk, [&] { return ended_ || !events_.empty(); });
  // Empty here means ended, since the wait otherwise returns only with an event buffered.
  if (events_.empty()) return std::nullopt;
  input_event ev = events_.front();
  events_.pop_front();
  notFull_.notify_one();
  return ev;
}

void EventStream::cancel() {
  std::lock_guard<std::mutex> lk(mu_);
  cancelled_ = true;
  events_.clear();
  notFull_.notify_all();
}

}  // namespace qx
