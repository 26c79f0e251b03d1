// A byte stream over an open file descriptor (the serial device).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/byte_stream.h"
#include "common/line_path.h"
#include "common/monotonic_clock.h"

namespace qx::serial {

// Owns `fd`. Used by one thread at a time (the main thread owns the port).
class FdStream final : public ByteStream {
 public:
  FdStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdStream() override { close(); }
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  // Blocks as the line's VMIN/VTIME say; retries when a signal interrupts.
  // Zero bytes (the device hung up) is an error.
  QX_LINE_PATH ReadResult read(uint8_t* buf, size_t len) override;
  // Waits for input as poll() would (the line discipline decides when input
  // counts: with VMIN set, once that many bytes wait); a hang-up or error
  // counts as readable (read reports it). The descriptor is registered once
  // with an epoll instance of its own, so a wait does not add and remove the
  // device's wait-queue entries each time as poll() does. Input reported and
  // not yet read, or possibly left behind by a read that filled its buffer,
  // is reported again at once. The time limit comes from a timer that is
  // set again only when it fires (see the definition).
  QX_LINE_PATH bool readable(std::chrono::milliseconds within) override;
  // Writes all of `len` unless the device fails first.
  WriteResult write(const uint8_t* buf, size_t len) override;
  // Closes the device; later calls do nothing.
  void close() override;

 private:
  using Clock = MonotonicClock;

  // The poll() wait, used when the epoll instance cannot be had.
  QX_LINE_PATH bool pollReadable(int timeoutMs);
  // Makes the epoll instance with the port and the wait timer in it.
  void setUpWaits();
  // Sets the wait timer to fire at `at`; false when it cannot be set.
  bool armTimer(Clock::time_point at);

  int fd_;
  std::string path_;
  int epollFd_ = -1;        // made by the first readable()
  int timerFd_ = -1;        // the waits' time limit, in the epoll instance
  std::optional<Clock::time_point> timerAt_;  // when the timer fires; none: not set
  bool epollFailed_ = false;  // epoll could not be set up: poll() from then on
  // The next wait asks by level (poll()) rather than waiting for an edge:
  // readable() said yes and no read has come since, or the last read filled
  // its buffer.
  bool checkLevel_ = false;
};

}  // namespace qx::serial
