#include "common/text_queue.h"

namespace qx {

size_t TextQueue::size() {
  std::lock_guard<std::mutex> lk(mu_);
  return items_.size();
}

void TextQueue::push(std::string text) {
  std::unique_lock<std::mutex> lk(mu_);
  notFull_.wait(lk, [&] { return items_.size() < capacity_; });
  items_.push_back(std::move(text));
  notEmpty_.notify_one();
}

std::string TextQueue::pop() {
  std::unique_lock<std::mutex> lk(mu_);
  notEmpty_.wait(lk, [&] { return !items_.empty(); });
  std::string t = std::move(items_.front());
  items_.pop_front();
  notFull_.notify_one();
  return t;
}

void TextQueue::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  items_.clear();
  notFull_.notify_all();
}

void Semaphore::take() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return !out_; });
  out_ = true;
}

void Semaphore::give() {
  std::lock_guard<std::mutex> lk(mu_);
  out_ = false;
  cv_.notify_one();
}

}  // namespace qx
