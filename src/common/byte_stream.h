// An open device with read, write and close. Closing (or destroying) the
// stream closes the device.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/error.h"

namespace qx {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads up to `len` bytes into `buf`. Returns the count read (>= 1), or an
  // error; a read of zero bytes is end of file and comes back as an error.
  struct ReadResult {
    size_t count = 0;
    MaybeError error;
  };
  virtual ReadResult read(uint8_t* buf, size_t len) = 0;

  // Waits at most `within` for something to read: true when a read would
  // not wait (bytes waiting, or an error or end of file to report), false
  // when the device stayed quiet. A stream that cannot wait says true.
  virtual bool readable(std::chrono::milliseconds within) {
    (void)within;
    return true;
  }

  // Reads as read() does, waiting at most `within` for something to read: a
  // result with no bytes and no error says the device stayed quiet.
  virtual ReadResult readWithin(uint8_t* buf, size_t len, std::chrono::milliseconds within) {
    if (!readable(within)) return {};
    return read(buf, len);
  }

  // Writes `len` bytes; returns the count written and an error, if any.
  struct WriteResult {
    size_t count = 0;
    MaybeError error;
  };
  virtual WriteResult write(const uint8_t* buf, size_t len) = 0;

  // Drops what has come in and not been read yet (a line: its input queue).
  virtual void discardInput() {}

  virtual void close() = 0;
};

}  // namespace qx
