// What a misbehaving station can make decoding hold: hostile telemetry fed
// through the loop's hand-off in 2048-byte reads, and the bytes of every text
// the station state keeps for decoding counted afterwards.
#include <gtest/gtest.h>

#include <string>

#include "decoding/decoding_bounds.h"
#include "decoding/dispatch.h"
#include "decoding/stream_cleanup.h"
#include "decoding_fixture.h"

namespace qx::test {
namespace {

// Bytes of text held by the station variables that decoding writes.
size_t heldTextBytes(const StationState& s) {
  size_t n = 0;
  const QXMessage& m = s.rcvdQXmessage;
  for (const std::string* t : {&m.Cartridge,        &m.TipInUse,        &m.Power,
                               &m.IdlePower,        &m.IdleTemp,        &m.TipTemperature,
                               &m.TemperatureUnit,  &m.JointCount,      &m.SerialNumber,
                               &m.LotCode,          &m.SolderingStatus, &m.SolderEvent,
                               &m.SystemError,      &s.cartridgeA,      &s.cartridgeB,
                               &s.serialNumberA,    &s.serialNumberB,   &s.lotCodeA,
                               &s.lotCodeB,         &s.tipInUseA,       &s.tipInUseB,
                               &s.tipTempA,         &s.tipTempB,        &s.temperatureUnitA,
                               &s.temperatureUnitB, &s.idleTempA,       &s.idleTempB,
                               &s.idlePower,        &s.power,           &s.jointCountA,
                               &s.jointCountB,      &s.psuModel,        &s.dualUse,
                               &s.rawP29Value,      &s.systemStatusP29, &s.consolString,
                               &s.sendDataToServer}) {
    n += t->size();
  }
  for (const auto* list : {&s.tempSliceA, &s.tempSliceB, &s.powerSlice}) {
    for (const std::string& sample : *list) n += sample.size();
  }
  return n;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

class MemoryBoundsTest : public DecodingTest {
 protected:
  // The stream as the loop reads it: 2048-byte reads, each zero-filled, with
  // one more message at the end so everything before it is dispatched.
  void feedStream(const std::string& bytes) {
    std::string all = bytes + "P01:00000000\r\n";
    for (size_t at = 0; at < all.size(); at += 2048) {
      runtime().messagePadStage1.push(readChunk(std::string_view(all).substr(at, 2048)));
      processvalues();
    }
  }
};

// Every list full of samples at their longest, the carried text at its bound
// with the chunk before it, the slot holding a message of full lists, and a
// little for the other fields.
constexpr size_t kHeldBytesLimit = 3 * kMaxJointSamples * kMaxStationValueBytes +
                                   kMaxCarriedTextBytes + 2048 +
                                   2 * kMaxJointSamples * (kMaxStationValueBytes + 1) + 8192;

TEST_F(MemoryBoundsTest, HostileTelemetryHoldsBoundedMemory) {
  // Not a number: the tip-temperature rule of a batch keeps it.
  const std::string longReading(100'000, 'x');
  struct Case {
    const char* name;
    std::string stream;
  } cases[] = {
      {"long Celsius reading on port B, then empty readings repeating it",
       "P32:" + longReading + "C\r\n" + repeat("P32:\r\n", 11'000)},
      {"the same on port A", "P31:" + longReading + "C\r\n" + repeat("P31:\r\n", 11'000)},
      {"long Fahrenheit reading kept as sent on port B",
       "P32:" + longReading + "F\r\n" + repeat("P32:\r\n", 11'000)},
      {"long readings, each its own sample",
       repeat("P32:" + std::string(2000, 'y') + "C\r\n", 100) + repeat("P32:\r\n", 11'000)},
      {"a joint end after full lists", "P31:" + longReading + "C\r\n" +
                                           repeat("P31:\r\nP02:A050\r\nP32:\r\n", 11'000) +
                                           "P01:00000010\r\n"},
      {"long joint counts on both ports",
       "P20:" + std::string(200'000, '9') + "\r\nP28:" + std::string(200'000, '8') + "\r\n"},
      {"long identities and status words",
       repeat("P13:" + std::string(50'000, 'C') + "\r\nP29:" + std::string(50'000, '1') + "\r\n",
              4)},
      {"no message start for a long time", repeat("x\r\n", 200'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetStationStateForTest();
    feedStream(c.stream);
    size_t held = heldTextBytes(s());
    EXPECT_LE(held, kHeldBytesLimit) << "held " << held << " bytes";
  }
}

TEST_F(MemoryBoundsTest, ValuesPastTheirBoundAreCutRealValuesAreKept) {
  const std::string longValue = "123456789012345678901234567890";
  dispatchMessage("P32:" + longValue + "C");
  EXPECT_EQ(msg().TipTemperature, longValue.substr(0, kMaxStationValueBytes));
  EXPECT_EQ(s().tempSliceB.back(), longValue.substr(0, kMaxStationValueBytes));
  dispatchMessage("P20:" + longValue);
  EXPECT_EQ(msg().JointCount, longValue.substr(0, kMaxStationValueBytes));
  EXPECT_EQ(s().jointCountA, longValue.substr(0, kMaxStationValueBytes));

  dispatchMessage("P32:0371C");
  dispatchMessage("P28:0001234567");
  EXPECT_EQ(s().tipTempB, "0371");
  EXPECT_EQ(s().jointCountB, "0001234567");
  EXPECT_TRUE(log.text().empty());
}

}  // namespace
}  // namespace qx::test
