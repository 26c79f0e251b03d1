/*
 * Passes texts between threads through a ring of slots under one mutex, and guards a single token
 * in the same way. Waiters count themselves under the lock, so a put, take or give notifies only
 * when a thread sleeps.
 */
#include "common/text_queue.h"

namespace qx {

size_t TextQueue::size() {
  std::lock_guard<std::mutex> lk(mu_);
  return count_;
}

void TextQueue::putLocked(std::string&& text, size_t mark) {
  // With capacity 10, first_ 8 and count_ 3, the text goes to slot 1.
  const size_t at = (first_ + count_) % capacity_;
  slots_[at] = std::move(text);
  marks_[at] = mark;
  ++count_;
  if (waitingForText_ > 0) notEmpty_.notify_one();
}

std::string TextQueue::takeLocked(size_t* mark) {
  std::string t = std::move(slots_[first_]);
  if (mark != nullptr) *mark = marks_[first_];
  first_ = (first_ + 1) % capacity_;
  --count_;
  if (waitingForRoom_ > 0) notFull_.notify_one();
  return t;
}

void TextQueue::push(std::string text) {
  std::unique_lock<std::mutex> lk(mu_);
  if (count_ >= capacity_) {
    ++waitingForRoom_;
    notFull_.wait(lk, [&] { return count_ < capacity_; });
    --waitingForRoom_;
  }
  putLocked(std::move(text), kNoMark);
}

std::string TextQueue::pop() {
  std::unique_lock<std::mutex> lk(mu_);
  if (count_ == 0) {
    ++waitingForText_;
    notEmpty_.wait(lk, [&] { return count_ > 0; });
    --waitingForText_;
  }
  return takeLocked(nullptr);
}

void TextQueue::pushDroppingOldest(std::string text, size_t mark) {
  std::lock_guard<std::mutex> lk(mu_);
  if (count_ >= capacity_) {
    // The oldest text stays in its slot until overwritten: in a full ring, the slot freed here is
    // the very one putLocked fills next.
    first_ = (first_ + 1) % capacity_;
    --count_;
  }
  putLocked(std::move(text), mark);
}

bool TextQueue::tryPop(std::string& out, size_t* mark) {
  std::lock_guard<std::mutex> lk(mu_);
  if (count_ == 0) return false;
  out = takeLocked(mark);
  return true;
}

void TextQueue::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  for (std::string& slot : slots_) std::string().swap(slot);
  first_ = count_ = 0;
  notFull_.notify_all();
}

void Semaphore::take() {
  std::unique_lock<std::mutex> lk(mu_);
  if (out_) {
    ++waiting_;
    cv_.wait(lk, [&] { return !out_; });
    --waiting_;
  }
  out_ = true;
}

void Semaphore::give() {
  std::lock_guard<std::mutex> lk(mu_);
  // A give() while the token is already in changes nothing, so tokens never add up.
  out_ = false;
  if (waiting_ > 0) cv_.notify_one();
}

}  // namespace qx
