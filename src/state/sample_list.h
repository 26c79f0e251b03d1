// A joint's samples of one kind (tip temperatures of a port, power), oldest
// first. The samples live in one array that is kept from joint to joint, so
// the list itself allocates nothing for a new sample once the array has
// grown to a joint's worth.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace qx {

class SampleList {
 public:
  using value_type = std::string;
  using const_iterator = std::vector<std::string>::const_iterator;
  using iterator = const_iterator;
  using size_type = size_t;

  SampleList() = default;
  SampleList(std::initializer_list<std::string> samples) : items_(samples) {}
  SampleList& operator=(std::initializer_list<std::string> samples) {
    items_.assign(samples);
    head_ = 0;
    return *this;
  }

  const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size() - head_; }
  bool empty() const { return size() == 0; }
  const std::string& front() const { return items_[head_]; }
  const std::string& back() const { return items_.back(); }
  const std::string& operator[](size_t i) const { return items_[head_ + i]; }

  void push_back(std::string sample) { items_.push_back(std::move(sample)); }

  // Drops the oldest sample. REQUIRES: not empty. The dropped ones leave the
  // array kDropStep at a time (or when none is left), so the array holds at
  // most kDropStep more than the samples kept.
  void pop_front() {
    ++head_;
    if (head_ >= kDropStep || head_ == items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  // Empties the list. The array stays for the next joint unless a long joint
  // grew it past kKeptCapacity; that one is given back.
  void clear() {
    items_.clear();
    head_ = 0;
    if (items_.capacity() > kKeptCapacity) items_.shrink_to_fit();
  }

  static constexpr size_t kKeptCapacity = 2048;
  static constexpr size_t kDropStep = 256;

 private:
  std::vector<std::string> items_;
  size_t head_ = 0;  // samples before it are dropped
};

}  // namespace qx
