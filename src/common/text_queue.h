// A first-in first-out queue of texts with a fixed capacity. Appending waits
// while it is full, removing waits while it is empty; callers that must not
// wait test size() first, or use the calls that never wait. The texts are
// held in a ring of `capacity` slots made once, so a text goes in and out by
// moving its buffer, with no allocation. The calls that never wait carry a
// number of the caller's beside each text (the stage-1 queue: where a
// chunk's NUL fill begins).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "common/line_path.h"

namespace qx {

class TextQueue {
 public:
  explicit TextQueue(size_t capacity)
      : capacity_(capacity), slots_(capacity), marks_(capacity, kNoMark) {}
  TextQueue(const TextQueue&) = delete;
  TextQueue& operator=(const TextQueue&) = delete;

  size_t capacity() const { return capacity_; }
  QX_LINE_PATH size_t size();
  QX_LINE_PATH void push(std::string text);  // waits while full
  QX_LINE_PATH std::string pop();            // waits while empty
  static constexpr size_t kNoMark = static_cast<size_t>(-1);
  // Appends without waiting: a full queue first drops its oldest text.
  QX_LINE_PATH void pushDroppingOldest(std::string text, size_t mark = kNoMark);
  // Takes the oldest text into `out`, and its mark into `*mark` when given
  // (kNoMark for a text push() put in), when there is one; never waits.
  QX_LINE_PATH bool tryPop(std::string& out, size_t* mark = nullptr);
  void clear();                              // tests only

 private:
  // REQUIRES: mu_ held, and room for one more (put) or a text held (take).
  QX_LINE_PATH void putLocked(std::string&& text, size_t mark);
  QX_LINE_PATH std::string takeLocked(size_t* mark);

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  // Threads asleep in push() and pop(). A notification goes out only when
  // one is: the acquisition loop pushes and pops every chunk itself, and a
  // wake-up call for nobody would be spent on every pass.
  int waitingForRoom_ = 0, waitingForText_ = 0;
  std::vector<std::string> slots_;
  std::vector<size_t> marks_;  // beside each slot
  size_t first_ = 0;  // the slot of the oldest text
  size_t count_ = 0;
};

// A lock with a single token: take() blocks while the token is out.
class Semaphore {
 public:
  Semaphore() = default;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  QX_LINE_PATH void take();
  QX_LINE_PATH void give();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool out_ = false;
  int waiting_ = 0;  // threads asleep in take()
};

}  // namespace qx
