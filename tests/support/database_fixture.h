// Shared set-up of the database writer tests: one jongodb for the suite, an
// empty "logdata" per test, fresh station state with the box's identity, a
// fixed record clock, and the console captured.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/clock_step.h"
#include "common/settings.h"
#include "record/record_time.h"
#include "state/station_state.h"
#include "support/jongodb_server.h"
#include "support/log_capture.h"

namespace qx::test {

inline constexpr const char* kMac = "00:1a:2b:3c:4d:5e";
inline constexpr const char* kIp = "192.168.1.20";

// 2020-12-14 08:00:00.7 UTC on the box clock; with the zone UTC+5.5 every
// record is stamped 2020-12-14T13:30:00Z.
inline std::chrono::system_clock::time_point fixedClock() {
  using namespace std::chrono;
  return time_point_cast<system_clock::duration>(sys_days{year{2020} / 12 / 14} + hours{8} +
                                                 milliseconds{700});
}
inline constexpr const char* kStampPrinted = "2020-12-14 13:30:00 +0000 UTC";
inline constexpr const char* kStampJson = R"({ "$date" : "2020-12-14T13:30:00Z" })";

class PublishingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new JongodbServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->ok());
    savedSettings_ = settings();
    resetStationStateForTest();
    clearCollection(uri(), "logdata", "qxdata");
    clearCollection(uri(), "logdata", "sysdata");
    {
      std::lock_guard<std::mutex> lk(stateLock());
      state().mongoServerAddr = uri();
      state().connectionStatusLS = true;
      state().systemTimeSet = true;  // no clock set-up inside the cycles
      state().macaddr = kMac;
      state().ipaddr = kIp;
      state().loca = FixedZone{"UTC+5.5", 19800};
    }
    setRecordClock(&fixedClock);
    resetClockStepForTest();
    log.clear();
  }

  void TearDown() override {
    setRecordClock(nullptr);
    resetClockStepForTest();
    settings() = savedSettings_;
    resetStationStateForTest();
  }

  static const std::string& uri() { return server_->uri(); }
  static uint16_t serverPort() { return server_->port(); }
  static std::vector<StoredDocument> stored(const char* coll) { return readAll(uri(), "logdata", coll); }

  void setAddress(const std::string& addr) {
    std::lock_guard<std::mutex> lk(stateLock());
    state().mongoServerAddr = addr;
  }

  // Leaves an expiry held on both heartbeat timers, so a test sees which
  // ones a writer restarted (a restart discards it).
  static void holdHeartbeatExpiries() {
    runtime().timerHeartbeatForOn.arm(std::chrono::milliseconds(1));
    runtime().timerHeartbeatForOff.arm(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(runtime().timerHeartbeatForOn.expiryHeld());
    ASSERT_TRUE(runtime().timerHeartbeatForOff.expiryHeld());
  }

  // The console lines, with each ObjectID("<hex>") line replaced by
  // "ObjectID(<id>)" and its hex collected in `ids`.
  std::vector<std::string> linesWithIds(std::vector<std::string>* ids = nullptr) {
    std::vector<std::string> out;
    for (auto& l : log.lines()) {
      if (isIdLine(l)) {
        if (ids) ids->push_back(l.substr(10, 24));
        out.push_back("ObjectID(<id>)");
      } else {
        out.push_back(l);
      }
    }
    return out;
  }

  LogCapture log;

 private:
  // ObjectID("<24 lower-case hex digits>"), the whole line.
  static bool isIdLine(const std::string& l) {
    return l.size() == 36 && l.compare(0, 10, "ObjectID(\"") == 0 && l.compare(34, 2, "\")") == 0 &&
           l.find_first_not_of("0123456789abcdef", 10) == 34;
  }

  static inline JongodbServer* server_ = nullptr;
  Settings savedSettings_;
};

// The stored "_id" as 24 hex digits ("" when it is not an ObjectId).
inline std::string storedId(const StoredDocument& d) {
  bson_t b = d.view();
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &b, "_id") || !BSON_ITER_HOLDS_OID(&it)) return "";
  char hex[25];
  bson_oid_to_string(bson_iter_oid(&it), hex);
  return hex;
}

// Relaxed extended JSON without the leading "_id" element.
inline std::string withoutId(const StoredDocument& d) {
  static const std::string head = "\"_id\" : { \"$oid\" : \"", tail = "\" }, ";
  std::string out = d.relaxedJson;
  const size_t at = out.find(head);
  if (at != std::string::npos && out.compare(at + head.size() + 24, tail.size(), tail) == 0) {
    out.erase(at, head.size() + 24 + tail.size());
  }
  return out;
}

using KeyTypes = std::vector<std::pair<std::string, bson_type_t>>;

inline const KeyTypes& itemKeys() {
  static const KeyTypes k = {
      {"_id", BSON_TYPE_OID},           {"pcbno", BSON_TYPE_UTF8},
      {"timestamp", BSON_TYPE_DATE_TIME}, {"power", BSON_TYPE_UTF8},
      {"tiptemperature", BSON_TYPE_UTF8}, {"temperatureunit", BSON_TYPE_UTF8},
      {"serialnumber", BSON_TYPE_INT32}, {"macaddress", BSON_TYPE_UTF8},
      {"tipinuse", BSON_TYPE_UTF8},     {"solderevent", BSON_TYPE_UTF8},
      {"ipaddress", BSON_TYPE_UTF8},    {"cartridge", BSON_TYPE_UTF8},
      {"jointcount", BSON_TYPE_INT32},  {"lotcode", BSON_TYPE_INT32},
      {"idletemp", BSON_TYPE_INT32}};
  return k;
}

inline const KeyTypes& sysStatKeys() {
  static const KeyTypes k = {
      {"_id", BSON_TYPE_OID},          {"timestamp", BSON_TYPE_DATE_TIME},
      {"ipaddress", BSON_TYPE_UTF8},   {"macaddress", BSON_TYPE_UTF8},
      {"status", BSON_TYPE_UTF8},      {"cartridgea", BSON_TYPE_UTF8},
      {"serialnumbera", BSON_TYPE_INT32}, {"lotcodea", BSON_TYPE_INT32},
      {"cartridgeb", BSON_TYPE_UTF8},  {"serialnumberb", BSON_TYPE_INT32},
      {"lotcodeb", BSON_TYPE_INT32}};
  return k;
}

}  // namespace qx::test
