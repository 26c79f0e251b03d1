// Where decoding hands finished work to the database writers.
//
// Decoding calls these on the main thread, synchronously, without holding the
// state lock. The supervisor binds them to the real writers at start-up (the
// writers sit above decoding); the fuzz target (fuzz/decode_fuzz.cpp) binds
// checks of the joint messages, and the decoding and acquisition tests bind
// recorders. An unbound writer is not called.
#pragma once

#include <functional>

namespace qx {

struct RecordWriters {
  std::function<void()> writeDB;          // after createMessageJSON, a joint in the slot
  std::function<void()> writeP29;         // a changed cartridge identity or status value
  std::function<void()> writeDualPacket;  // the end of an A+B packet
};

// REQUIRES: set before the acquisition loop starts (or in a test's set-up).
RecordWriters& recordWriters();

}  // namespace qx
