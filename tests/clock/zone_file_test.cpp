// The time-zone file: zone text, offset, printed lines and the zone `loca`
// that record time stamps use, through the clock set-up itself (NTP silent,
// no database, so nothing else prints).
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "clock/clock_setup.h"
#include "clock_fixture.h"

namespace qx::test {
namespace {

struct ZoneCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no Time.dat
  std::vector<std::string> lines;
  // The text between the first two quote marks, blanks included. Without quotes, or without the
  // file, it is empty.
  std::string zone;
  // Seconds east of UTC, the hour figure times 3600: 5.5 gives 19800, -5 gives -18000.
  int32_t tOffset;
};

// GoogleTest finds this overload by its argument type and names the case in failure messages;
// otherwise it would dump the struct's bytes.
void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.name; }

class ZoneFileTest : public ClockTest, public ::testing::WithParamInterface<ZoneCase> {};

TEST_P(ZoneFileTest, PrintsTheOffsetAndBuildsLoca) {
  const ZoneCase& c = GetParam();
  if (c.file) root_.writeFile("/media/data/Time.dat", *c.file);
  ntp_.setReply(SntpResponder::Reply::Silence);
  settings().ntpDeadline = std::chrono::milliseconds(50);

  initNtpSync();

  // The whole log is compared, so an extra, missing or reordered line fails too.
  EXPECT_EQ(log_.lines(), c.lines);
  std::lock_guard<std::mutex> lk(stateLock());
  // Stops here when the zone is absent, because the next two checks dereference the optional.
  ASSERT_TRUE(state().loca.has_value());
  EXPECT_EQ(state().loca->name, c.zone);
  EXPECT_EQ(state().loca->offsetSeconds, c.tOffset);
  EXPECT_FALSE(state().systemTimeSet);
}

// In MinusWins the text after the plus, 1-2, is no number and prints zeros; then the part after
// the minus gives 2, so the offset is -7200. In SinglePrecisionTruncates 3.33333 held as a float
// times 3600 is about 11999.99, cut to 11999. The closing lambda makes each name a test-name
// suffix, so names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZoneFileTest,
    ::testing::Values(
        ZoneCase{"HalfHourEast", "\"UTC+5.5\"\n",
                 {"5.5 5.5 5.5", "tZone, offsetVal, tOffset:  UTC+5.5 5.5 19800"}, "UTC+5.5", 19800},
        ZoneCase{"West", "\"UTC-5\"", {"5 5 -5", "tZone, offsetVal, tOffset:  UTC-5 -5 -18000"},
                 "UTC-5", -18000},
        ZoneCase{"ClockFormIsNotANumber", "\"GMT+05:30\"",
                 {"05:30 0 0", "tZone, offsetVal, tOffset:  GMT+05:30 0 0"}, "GMT+05:30", 0},
        ZoneCase{"MinusWins", "\"A+1-2\"",
                 {"1-2 0 0", "2 2 -2", "tZone, offsetVal, tOffset:  A+1-2 -2 -7200"}, "A+1-2", -7200},
        ZoneCase{"SinglePrecisionTruncates", "\"UTC+3.33333\"",
                 {"3.33333 3.333329916000366 3.33333",
                  "tZone, offsetVal, tOffset:  UTC+3.33333 3.33333 11999"},
                 "UTC+3.33333", 11999},
        ZoneCase{"PartPrintedUntrimmedNumberInDoubleForm", "\"UTC+ 5.3 \"",
                 {" 5.3  5.300000190734863 5.3", "tZone, offsetVal, tOffset:  UTC+ 5.3  5.3 19080"},
                 "UTC+ 5.3 ", 19080},
        ZoneCase{"NotANumberAfterMinusIsMinusZero", "\"UTC-x\"",
                 {"x 0 -0", "tZone, offsetVal, tOffset:  UTC-x -0 0"}, "UTC-x", 0},
        ZoneCase{"FirstOfTwoQuotedTexts", "zone=\"UTC+1\" old=\"UTC+9\"\n",
                 {"1 1 1", "tZone, offsetVal, tOffset:  UTC+1 1 3600"}, "UTC+1", 3600},
        ZoneCase{"EmptyFirstQuotedText", "\"\"UTC+4\"\"",
                 {"tZone, offsetVal, tOffset:   0 0"}, "", 0},
        ZoneCase{"NoQuoteNoZoneText", "UTC+5\n", {"tZone, offsetVal, tOffset:   0 0"}, "", 0},
        ZoneCase{"MissingFile", std::nullopt,
                 {"open /media/data/Time.dat: No such file or directory",
                  "tZone, offsetVal, tOffset:   0 0"},
                 "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx::test
