// NTP timestamps across the 2036 era change: each is read as the instant of
// the 136 years from 2020 on that it stands for, whatever the box's own
// clock shows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "clock/sntp_client.h"

namespace qx::test {
namespace {

using namespace std::chrono;

constexpr uint64_t kUnixToNtp = 2208988800ULL;

// The on-the-wire timestamp of `t`: seconds since 1900 modulo 2^32.
uint64_t wireSeconds(sys_seconds t) {
  const uint64_t s = static_cast<uint64_t>(t.time_since_epoch().count()) + kUnixToNtp;
  return (s & 0xFFFFFFFFu) << 32;
}

TEST(NtpEra, TimestampsReadAsTheInstantTheyStandFor) {
  struct Case {
    const char* name;
    sys_seconds when;
  };
  const Case cases[] = {
      {"2020-12-14 (era 0)", sys_days{2020y / 12 / 14} + 12h + 46min + 40s},
      {"pivot 2020-01-01", sys_days{2020y / 1 / 1}},
      {"last second of era 0", sys_days{2036y / 2 / 7} + 6h + 28min + 15s},
      {"first second of era 1", sys_days{2036y / 2 / 7} + 6h + 28min + 16s},
      {"past 32-bit time_t", sys_days{2038y / 1 / 19} + 3h + 14min + 8s},
      {"2040-02-01 (era 1)", sys_days{2040y / 2 / 1} + 10h},
      {"past unsigned 32-bit seconds", sys_days{2106y / 2 / 8}},
      {"last second read", sys_days{2020y / 1 / 1} + seconds(0xFFFFFFFFLL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fromNtpTimestamp(wireSeconds(c.when)), system_clock::time_point(c.when));
  }
  // Era 1 begins at NTP seconds 0.
  EXPECT_EQ(fromNtpTimestamp(0), system_clock::time_point(sys_days{2036y / 2 / 7} + 6h + 28min + 16s));
}

TEST(NtpEra, FractionGivesTheSubSecond) {
  const sys_seconds when = sys_days{2040y / 2 / 1} + 10h;
  EXPECT_EQ(fromNtpTimestamp(wireSeconds(when) | 0x80000000u), system_clock::time_point(when) + 500ms);
  EXPECT_EQ(fromNtpTimestamp(wireSeconds(when) | 0x40000000u), system_clock::time_point(when) + 250ms);
}

}  // namespace
}  // namespace qx::test
