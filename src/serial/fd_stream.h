// A byte stream over an open file descriptor (the serial device).
#pragma once

#include <chrono>
#include <string>

#include "common/byte_stream.h"
#include "common/line_path.h"
#include "common/monotonic_clock.h"
#include "serial/read_interrupt.h"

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
  ReadResult read(uint8_t* buf, size_t len) override;
  // Waits for input as poll() does (the line discipline decides when input
  // counts: with VMIN set, once that many bytes wait); a hang-up or error
  // counts as readable (read reports it).
  bool readable(std::chrono::milliseconds within) override;
  // Reads as read() does, but waits at most `within` for the line: the read
  // blocks and a timer's signal (ReadInterrupt) ends it at the limit. No
  // bytes and no error: the line stayed quiet. A read that the limit
  // interrupts after the first bytes of a line returns them.
  QX_LINE_PATH ReadResult readWithin(uint8_t* buf, size_t len,
                                     std::chrono::milliseconds within) override;
  // Writes all of `len` unless the device fails first.
  WriteResult write(const uint8_t* buf, size_t len) override;
  void discardInput() override;
  // Closes the device; later calls do nothing.
  void close() override;

 private:
  using Clock = MonotonicClock;

  // The poll() wait.
  bool pollReadable(int timeoutMs);

  int fd_;
  std::string path_;
  ReadInterrupt interrupt_;  // the limit of readWithin, made by its first call
};

}  // namespace qx::serial
