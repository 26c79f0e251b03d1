#include "common/log_writer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "common/log.h"
#include "common/thread_priority.h"

namespace qx {

LogWriter::LogWriter(int fd, size_t limitBytes, std::string noticeMark)
    : fd_(fd), limit_(limitBytes), noticeMark_(std::move(noticeMark)) {
  thread_ = std::thread([this] { run(); });
  threadId_ = thread_.get_id();
}

LogWriter::~LogWriter() { finish(); }

std::string LogWriter::noticeLine(uint64_t n) {
  return "Log: " + std::to_string(n) + " lines dropped while standard output was blocked\n";
}

void LogWriter::queueNotice() {
  const std::string notice = noticeMark_ + noticeLine(owed_);
  queue_ += notice;
  held_ += notice.size();
  ++queued_;
  owed_ = 0;
}

void LogWriter::push(std::string_view text) {
  std::unique_lock<std::mutex> lk(mu_);
  if (direct_) {
    lk.unlock();
    std::lock_guard<std::mutex> dl(directMu_);
    writeOut(text, false);
    return;
  }
  const uint64_t lines = std::max<uint64_t>(1, std::count(text.begin(), text.end(), '\n'));
  // A notice owed goes first, in the place of the lines it counts.
  const size_t notice = owed_ > 0 ? noticeMark_.size() + noticeLine(owed_).size() : 0;
  bool fits = held_ + notice + text.size() <= limit_;
  if (fits) {
    try {
      if (owed_ > 0) queueNotice();
      queue_ += text;
      held_ += text.size();
      ++queued_;
    } catch (const std::bad_alloc&) {
      fits = false;  // no memory for it: dropped as when there is no room
    }
  }
  if (!fits) {
    owed_ += lines;
    dropped_ += lines;
    return;
  }
  lk.unlock();
  work_.notify_one();
}

void LogWriter::flush() {
  if (std::this_thread::get_id() == threadId_) return;
  std::unique_lock<std::mutex> lk(mu_);
  if (direct_) return;
  if (owed_ > 0) queueNotice();  // the process may end next: the notice is not left owed
  const uint64_t target = queued_;
  work_.notify_one();
  idle_.wait(lk, [&] { return written_ >= target || direct_; });
}

void LogWriter::finish() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (direct_ || stopping_) return;
    stopping_ = true;
  }
  work_.notify_one();
  if (std::this_thread::get_id() == threadId_) {
    // Ending on the writing thread itself (std::terminate there): what is
    // queued cannot be written any more; later pushes go out directly.
    std::lock_guard<std::mutex> lk(mu_);
    direct_ = true;
    thread_.detach();
    return;
  }
  thread_.join();
}

uint64_t LogWriter::droppedLines() {
  std::lock_guard<std::mutex> lk(mu_);
  return dropped_;
}

void LogWriter::run() {
  setThreadName("log");
  yieldToTheLoop();
  std::string batch;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    work_.wait(lk, [&] { return !queue_.empty() || owed_ > 0 || stopping_; });
    if (queue_.empty() && owed_ > 0) queueNotice();  // the descriptor takes lines again
    if (queue_.empty()) {
      if (stopping_) break;
      continue;
    }
    batch.swap(queue_);
    const uint64_t texts = queued_ - taken_;
    taken_ = queued_;
    lk.unlock();
    const size_t unwritten = writeOut(batch, true);
    batch.clear();
    lk.lock();
    held_ -= unwritten;
    written_ += texts;
    idle_.notify_all();
  }
  // Under mu_ still: every later push writes directly, none is left queued.
  direct_ = true;
  idle_.notify_all();
}

size_t LogWriter::writeOut(std::string_view text, bool counted) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor left non-blocking: wait until it takes bytes again.
        struct pollfd p {fd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return text.size();  // nowhere left to report it
    }
    if (counted) {
      std::lock_guard<std::mutex> lk(mu_);
      held_ -= static_cast<size_t>(n);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace qx
