// The plant's database as a replica set: a one-node jongodb replica set
// reached with a "?replicaSet=" connection string.
#include <string>

#include "writer/writers.h"
#include "support/database_fixture.h"

namespace qx::test {
namespace {

TEST(ReplicaSet, StoresEventAndSystemRecordsAndCountsThem) {
  JongodbServer rs("rs0");
  ASSERT_TRUE(rs.ok());
  const std::string addr =
      "mongodb://127.0.0.1:" + std::to_string(rs.port()) + "/?replicaSet=rs0";
  resetStationStateForTest();
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().mongoServerAddr = addr;
    state().connectionStatusLS = true;
    state().systemTimeSet = true;
    state().macaddr = kMac;
    state().ipaddr = kIp;
    state().sendDataToServer = R"({"SolderEvent":"3","JointCount":"7"})";
  }
  LogCapture log;

  writeDB();
  writeSystemOnMsg();
  const int32_t count = getSysdataRecordCount(kMac);

  EXPECT_EQ(readAll(addr, "logdata", "qxdata").size(), 1u) << log.text();
  EXPECT_EQ(readAll(addr, "logdata", "sysdata").size(), 1u) << log.text();
  EXPECT_EQ(count, 1) << log.text();
  EXPECT_EQ(log.text().find("No suitable servers"), std::string::npos) << log.text();
  resetStationStateForTest();
}

}  // namespace
}  // namespace qx::test
