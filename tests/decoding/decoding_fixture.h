// Shared set-up of the decoding tests: fresh station state, the console log
// captured, and the record writers bound to counters.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>

#include "decoding/record_writers.h"
#include "state/station_state.h"
#include "support/log_capture.h"

namespace qx::test {

// A read of `bytes` as the acquisition loop queues it: the whole 2048-byte
// buffer, NUL fill included.
inline std::string readChunk(std::string_view bytes) {
  std::string c(bytes);
  if (c.size() < 2048) c.resize(2048, '\0');
  return c;
}

class DecodingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetStationStateForTest();
    // The writers take the state lock themselves: decoding must never hold
    // it when it calls them.
    recordWriters().writeDB = [this] { expectLockFree(); ++writeDBCalls; };
    recordWriters().writeP29 = [this] { expectLockFree(); ++writeP29Calls; };
    recordWriters().writeDualPacket = [this] { expectLockFree(); ++writeDualPacketCalls; };
  }
  void TearDown() override {
    recordWriters() = RecordWriters{};
    resetStationStateForTest();
  }

  static void expectLockFree() {
    std::unique_lock<std::mutex> lk(stateLock(), std::try_to_lock);
    EXPECT_TRUE(lk.owns_lock()) << "a record writer was called under the state lock";
  }

  StationState& s() { return state(); }
  QXMessage& msg() { return state().rcvdQXmessage; }

  LogCapture log;
  int writeDBCalls = 0;
  int writeP29Calls = 0;
  int writeDualPacketCalls = 0;
};

}  // namespace qx::test
