// After 2038 and past the NTP era change of 2036: a time source answering in
// 2040 sets the date text right, and once the clock reads what `date` was
// given, a record stored in the database is stamped 2040.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "clock/clock_setup.h"
#include "clock_fixture.h"
#include "record/record_time.h"
#include "writer/writers.h"
#include "support/jongodb_server.h"
#include "support/mockupdb_server.h"

namespace qx::test {
namespace {

using Reply = SntpResponder::Reply;

// The instant a `date --set` text names (the process zone is UTC here).
std::chrono::system_clock::time_point fromDateText(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) {
    ADD_FAILURE() << "not a date text: " << text;
  }
  using namespace std::chrono;
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

class Year2040 : public ClockTest {
 protected:
  void SetUp() override {
    ClockTest::SetUp();
    root_.writeFile("/media/data/Time.dat", "\"UTC+0\"");
  }
  void TearDown() override {
    setRecordClock(nullptr);
    ClockTest::TearDown();
  }
};

TEST_F(Year2040, EitherTimeSourceSetsTheDateAndStampsRecords) {
  JongodbServer records;
  ASSERT_TRUE(records.ok());
  const int64_t when = 2211703200250;  // 2040-02-01 10:00:00.250 UTC, in ms
  const char* kText = "2040-02-01 10:00:00";
  for (bool fromNtp : {true, false}) {
    SCOPED_TRACE(fromNtp ? "NTP" : "server time");
    clearTimeSet();
    clearCollection(records.uri(), "logdata", "qxdata");
    std::optional<MockupdbServer> timeServer;
    if (fromNtp) {
      ntp_.setReply(Reply::Good);
      ntp_.setServerTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(when)));
      setMongoAddr(records.uri());  // jongodb has no "hostInfo": NTP alone can set it
    } else {
      ntp_.setReply(Reply::Silence);
      timeServer.emplace(MockupdbServer::Mode::Time, when);
      ASSERT_TRUE(timeServer->ok());
      setMongoAddr(timeServer->uri());
    }

    initNtpSync();

    ASSERT_FALSE(shim_.calls().empty());
    ASSERT_EQ(shim_.calls().back(), (std::vector<std::string>{"--set", kText}));
    ASSERT_TRUE(timeSet());

    // The box's clock now reads what `date` was given.
    const auto setTo = fromDateText(shim_.calls().back().at(1));
    setRecordClock([setTo] { return setTo; });
    setMongoAddr(records.uri());
    {
      std::lock_guard<std::mutex> lk(stateLock());
      state().connectionStatusLS = true;
      state().sendDataToServer = R"({"JointCount":"1","SolderEvent":"51"})";
    }
    log_.clear();
    writeDB();

    std::vector<StoredDocument> docs = readAll(records.uri(), "logdata", "qxdata");
    ASSERT_EQ(docs.size(), 1u);
    bson_t doc = docs[0].view();
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, &doc, "timestamp") && BSON_ITER_HOLDS_DATE_TIME(&it));
    EXPECT_EQ(bson_iter_date_time(&it), 2211703200000);  // 2040-02-01T10:00:00Z
    EXPECT_NE(log_.text().find(" 2040-02-01 10:00:00 +0000 UTC "), std::string::npos)
        << log_.text();
  }
}

}  // namespace
}  // namespace qx::test
