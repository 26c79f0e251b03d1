// Whole lines on their way to a file descriptor (standard output), written by
// a thread of its own so that no caller ever waits on the descriptor.
//
// A caller's push takes the writer's mutex for an append and returns. The
// text queued and not yet written is bounded in bytes; a push that does not
// fit is dropped and its lines counted, and once there is room again one
// line says how many were dropped (noticeLine), in the place of the lost
// lines. The queue is one first-in first-out byte string of whole lines, so
// every caller's lines come out in the order it pushed them, each whole.
//
// Not safe across fork(): a child must exec (or _exit) without logging.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qx {

class LogWriter {
 public:
  // Starts the writing thread. `limitBytes` bounds the text held (queued,
  // or taken by the thread and not yet written); `noticeMark` begins the
  // drop notice (the thread mark of the log's own line, or "").
  LogWriter(int fd, size_t limitBytes, std::string noticeMark = "");
  ~LogWriter();  // finish()
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues `text` (one or more whole lines, each ended by "\n") when it fits
  // within the bound; otherwise counts its lines as dropped. Never waits for
  // the descriptor. After finish(), writes `text` at once on the caller.
  void push(std::string_view text);

  // Returns once everything pushed before the call (and the drop notice
  // owed) has been written, or its write failed. REQUIRES: not called on the
  // writing thread.
  void flush();

  // Flushes, ends the writing thread, and from then on writes each push
  // directly (the process is ending). Idempotent.
  void finish();

  // Lines dropped since the start.
  uint64_t droppedLines();

  // "Log: <n> lines dropped while standard output was blocked\n".
  static std::string noticeLine(uint64_t n);

 private:
  void run();
  // Writes `text` whole to fd_, waiting while the descriptor takes nothing.
  // With `counted`, each part written is taken off held_. Returns the bytes
  // left unwritten (0, or what remained when a write failed).
  size_t writeOut(std::string_view text, bool counted);
  void queueNotice();  // REQUIRES: mu_ held, owed_ > 0

  const int fd_;
  const size_t limit_;
  const std::string noticeMark_;

  std::mutex mu_;
  std::condition_variable work_;  // text queued, a notice owed, or stop
  std::condition_variable idle_;  // a batch written
  std::string queue_;             // whole lines, oldest first
  size_t held_ = 0;               // queue_ and the unwritten part of the batch
  uint64_t owed_ = 0;             // lines dropped since the last notice
  uint64_t dropped_ = 0;          // lines dropped since the start
  uint64_t queued_ = 0;           // texts queued (a notice counts as one)
  uint64_t taken_ = 0;            // of those, taken by the thread
  uint64_t written_ = 0;          // of those, written (or their write failed)
  bool stopping_ = false;
  bool direct_ = false;
  std::mutex directMu_;           // serialises direct writes after finish()
  std::thread thread_;
  std::thread::id threadId_;  // thread_'s, kept apart from join() and detach()
};

}  // namespace qx
