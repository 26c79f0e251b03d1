// An open device with read, write and close. Closing (or destroying) the
// stream closes the device.
#pragma once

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

  // Writes `len` bytes; returns the count written and an error, if any.
  struct WriteResult {
    size_t count = 0;
    MaybeError error;
  };
  virtual WriteResult write(const uint8_t* buf, size_t len) = 0;

  virtual void close() = 0;
};

}  // namespace qx
