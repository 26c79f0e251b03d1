// A byte stream over an open file descriptor (the serial device).
#pragma once

#include <string>

#include "common/byte_stream.h"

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
  // poll() for input; a hang-up or error counts as readable (read reports it).
  bool readable(std::chrono::milliseconds within) override;
  // Writes all of `len` unless the device fails first.
  WriteResult write(const uint8_t* buf, size_t len) override;
  // Closes the device; later calls do nothing.
  void close() override;

 private:
  int fd_;
  std::string path_;
};

}  // namespace qx::serial
