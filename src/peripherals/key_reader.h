// A key reader: one input device opened for reading, its events delivered in
// arrival order from a thread of its own through a bounded EventStream.
#pragma once

#include <linux/input.h>

#include <memory>
#include <optional>
#include <thread>

#include "common/error.h"
#include "peripherals/event_stream.h"
#include "state/station_state.h"

namespace qx {

struct KeyReaderOpen;
KeyReaderOpen openKeyReader(const InputDevice& device);

class KeyReader {
 public:
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  // Stops the reading thread (also while it waits for the device or for room
  // in the stream), joins it and closes the device.
  ~KeyReader();

  // The next event in arrival order, waiting for it; nullopt once the device
  // has failed or gone (a read of zero bytes or a read error) and every event
  // read before has been taken.
  std::optional<input_event> next() { return stream_.next(); }

 private:
  friend KeyReaderOpen openKeyReader(const InputDevice& device);
  KeyReader(int deviceFd, int wakeFd);
  void readLoop();

  const int deviceFd_;
  const int wakeFd_;  // eventfd that ends readLoop()
  EventStream stream_;
  std::thread thread_;
};

struct KeyReaderOpen {
  std::unique_ptr<KeyReader> reader;  // null on error
  MaybeError error;
};

// Opens /dev/input/eventN (under the sandbox root) for `device` and starts
// reading it. The device may be a character device or a FIFO; opening never
// waits for a FIFO's writer. Fails when the process is not the superuser or
// the device cannot be opened.
KeyReaderOpen openKeyReader(const InputDevice& device);

}  // namespace qx
