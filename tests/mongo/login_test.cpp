// A database that requires a login: a SCRAM-speaking stand-in server
// (python3-mockupdb) stores records for the right password with both
// mechanisms, and refuses a wrong one with the driver's error text, which
// never shows the password.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "writer/writers.h"
#include "support/database_fixture.h"
#include "support/mockupdb_server.h"

namespace qx::test {
namespace {

class Login : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    resetStationStateForTest();
    std::lock_guard<std::mutex> lk(stateLock());
    state().systemTimeSet = true;
    state().macaddr = kMac;
    state().ipaddr = kIp;
  }
  void TearDown() override {
    resetStationStateForTest();
    ::unlink(insertLog_.c_str());
  }
  static void writeJoint(const std::string& addr) {
    {
      std::lock_guard<std::mutex> lk(stateLock());
      state().mongoServerAddr = addr;
      state().sendDataToServer = R"({"SolderEvent":"3"})";
    }
    writeDB();
  }
  std::string inserted() {
    std::ifstream in(insertLog_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string insertLog_ = "/tmp/qx-login-inserts-" + std::to_string(::getpid());
  LogCapture log;
};

TEST_P(Login, RightPasswordStoresWrongOneIsRefusedAndNeverPrinted) {
  const std::string mechanism = GetParam();
  const std::string password = "s3cr:et@pw";
  MockupdbServer db("mockupdb_scram.py", {mechanism, "gate", password, insertLog_});
  ASSERT_TRUE(db.ok());
  const std::string host = db.uri().substr(std::string("mongodb://").size());  // "127.0.0.1:<port>/"
  const std::string opts = "?authSource=admin&authMechanism=" + mechanism;

  writeJoint("mongodb://gate:wrong%3Apw@" + host + opts);
  EXPECT_EQ(inserted(), "");
  EXPECT_NE(log.text().find("Authentication failed."), std::string::npos) << log.text();

  writeJoint("mongodb://gate:s3cr%3Aet%40pw@" + host + opts);  // the gateway goes on
  EXPECT_EQ(inserted(), "qxdata\n") << log.text();
  writeSystemOnMsg();
  EXPECT_EQ(inserted(), "qxdata\nsysdata\n") << log.text();

  for (const char* secret : {"wrong", "s3cr", password.c_str()}) {
    EXPECT_EQ(log.text().find(secret), std::string::npos) << secret << " printed:\n" << log.text();
  }
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, Login, ::testing::Values("SCRAM-SHA-256", "SCRAM-SHA-1"));

}  // namespace
}  // namespace qx::test
