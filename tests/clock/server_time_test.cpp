// getTimeFromMongoServer against python3-mockupdb (which answers "hostInfo")
// and against servers that fail.
#include <gtest/gtest.h>

#include "clock/server_time.h"
#include "clock_fixture.h"
#include "support/jongodb_server.h"
#include "support/mockupdb_server.h"

namespace qx::test {
namespace {

using Calls = std::vector<std::vector<std::string>>;

// The stub's 1607950000123 ms lose their last 123 ms, and the remaining 1607950000 s are 12:46:40
// on 2020-12-14 in the fixture's UTC zone.
TEST_F(ClockTest, ServerTimeSetsTheDateToWholeSeconds) {
  MockupdbServer db(MockupdbServer::Mode::Time, 1607950000123);
  ASSERT_TRUE(db.ok());
  setMongoAddr(db.uri());

  getTimeFromMongoServer();

  EXPECT_EQ(shim_.calls(), (Calls{{"--set", "2020-12-14 12:46:40"}}));
  EXPECT_TRUE(timeSet());
  EXPECT_EQ(log_.text(), "");
  std::lock_guard<std::mutex> lk(stateLock());
  EXPECT_FALSE(state().err.has_value());
}

TEST_F(ClockTest, RefusedCommandKeepsItsErrorAndLeavesTheDate) {
  MockupdbServer db(MockupdbServer::Mode::Error);
  ASSERT_TRUE(db.ok());
  setMongoAddr(db.uri());

  getTimeFromMongoServer();

  EXPECT_TRUE(shim_.calls().empty());
  EXPECT_FALSE(timeSet());
  // Taken only after timeSet() has returned, because timeSet() locks the same non-recursive mutex
  // and would deadlock under it.
  std::lock_guard<std::mutex> lk(stateLock());
  ASSERT_TRUE(state().err.has_value());
  EXPECT_EQ(state().err->message, "no such command: hostInfo");
  EXPECT_EQ(log_.text(), state().err->message + "\n");
}

// An answer that holds no time differs from a refused command: nothing is printed, and `date` is
// not run.
TEST_F(ClockTest, ReplyWithoutServerTimeEndsQuietly) {
  MockupdbServer db(MockupdbServer::Mode::NoSystem);
  ASSERT_TRUE(db.ok());
  setMongoAddr(db.uri());

  getTimeFromMongoServer();

  EXPECT_TRUE(shim_.calls().empty());
  EXPECT_FALSE(timeSet());
  EXPECT_EQ(log_.text(), "");
}

TEST_F(ClockTest, MalformedAddressEndsAtOncePrintingNothing) {
  setMongoAddr("mongodb://");
  {
    // Seeding an error first lets the last check show that the call neither cleared nor replaced
    // it.
    std::lock_guard<std::mutex> lk(stateLock());
    state().err = Error{"earlier"};
  }

  getTimeFromMongoServer();

  EXPECT_EQ(log_.text(), "");
  std::lock_guard<std::mutex> lk(stateLock());
  EXPECT_EQ(state().err->message, "earlier");
}

TEST_F(ClockTest, SilentServerEndsWithinTheConnectDeadline) {
  SilentServer silent;
  setMongoAddr(silent.uri());
  // Cuts the fixture's 5 s deadline, so the 3 s bound below fails if the call ignores this
  // setting; TearDown puts the old value back.
  settings().connectDeadline = std::chrono::milliseconds(500);

  auto start = std::chrono::steady_clock::now();
  getTimeFromMongoServer();
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_FALSE(timeSet());
  std::lock_guard<std::mutex> lk(stateLock());
  EXPECT_TRUE(state().err.has_value());
}

// The server's time is used only between September 2001 and November 2286,
// where the first ten digits of its millisecond count are its seconds.
TEST(ServerTimeSeconds, AcceptsThirteenDigitMillisecondCountsOnly) {
  struct Case {
    int64_t millis;
    std::optional<int64_t> seconds;
  };
  // The limits are tested from both sides. 999999999999 has twelve digits, so its first ten,
  // 9999999999, would be ten times its real 999999999 s; it must give no value.
  for (Case c : {Case{1607950000123, 1607950000}, Case{1000000000000, 1000000000},
                 Case{9999999999999, 9999999999}, Case{999999999999, std::nullopt},
                 Case{10000000000000, std::nullopt}, Case{-5000, std::nullopt}}) {
    SCOPED_TRACE(c.millis);
    // Only `reply` is initialised here; `system` becomes valid at the BEGIN call and must be ended
    // before `reply` is read.
    bson_t reply = BSON_INITIALIZER, system;
    BSON_APPEND_DOCUMENT_BEGIN(&reply, "system", &system);
    BSON_APPEND_DATE_TIME(&system, "currentTime", c.millis);
    bson_append_document_end(&reply, &system);
    EXPECT_EQ(serverTimeSeconds(&reply), c.seconds);
    bson_destroy(&reply);
  }
  // The same number as the first accepted case, but stored as a 64-bit integer: the field's BSON
  // type decides, not its value.
  bson_t notADate = BSON_INITIALIZER, system;
  BSON_APPEND_DOCUMENT_BEGIN(&notADate, "system", &system);
  BSON_APPEND_INT64(&system, "currentTime", 1607950000123);
  bson_append_document_end(&notADate, &system);
  EXPECT_EQ(serverTimeSeconds(&notADate), std::nullopt);
  bson_destroy(&notADate);
}

}  // namespace
}  // namespace qx::test
