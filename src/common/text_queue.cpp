#include "common/text_queue.h"

namespace qx {

size_t TextQueue::size() {
  std::lock_guard<std::mutex> lk(mu_);
  return items_.size();
}

void TextQueue::push(std::string text) {
  std::unique_lock<std::mutex> lk(mu_);
  if (items_.size() >= capacity_) {
    ++waitingForRoom_;
    notFull_.wait(lk, [&] { return items_.size() < capacity_; });
    --waitingForRoom_;
  }
  items_.push_back(std::move(text));
  if (waitingForText_ > 0) notEmpty_.notify_one();
}

std::string TextQueue::pop() {
  std::unique_lock<std::mutex> lk(mu_);
  if (items_.empty()) {
    ++waitingForText_;
    notEmpty_.wait(lk, [&] { return !items_.empty(); });
    --waitingForText_;
  }
  std::string t = std::move(items_.front());
  items_.pop_front();
  if (waitingForRoom_ > 0) notFull_.notify_one();
  return t;
}

void TextQueue::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  items_.clear();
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
  out_ = false;
  if (waiting_ > 0) cv_.notify_one();
}

}  // namespace qx
