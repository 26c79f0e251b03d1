// The database password never reaches the console, whatever the driver says:
// every cycle against connection strings the driver accepts and refuses.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clock/server_time.h"
#include "writer/writers.h"
#include "support/database_fixture.h"

namespace qx::test {
namespace {

// Standard error of this process goes to a file for the object's life.
class StderrToFile {
 public:
  StderrToFile() {
    char name[] = "/tmp/qx-stderr-XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::unlink(path_.c_str());
  }
  std::string text() {
    std::fflush(stderr);
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

class Secrets : public PublishingTest {
 protected:
  void SetUp() override {
    PublishingTest::SetUp();
    settings().connectDeadline = std::chrono::milliseconds(500);
    settings().eventOpDeadline = std::chrono::milliseconds(500);
    settings().systemOpDeadline = std::chrono::milliseconds(500);
  }

  // Every cycle kind once: event, dual, status change, system on and off,
  // the record count and the server-time command.
  void runEveryCycle() {
    {
      std::lock_guard<std::mutex> lk(stateLock());
      StationState& s = state();
      s.sendDataToServer = R"({"SolderEvent":"3"})";
      s.onPacketSent = s.offPacketSent = false;
      s.cartridgeA = "C1";
      s.serialNumberA = "12";
      s.lotCodeA = "34";
    }
    writeDB();
    writeDualPacket();
    writeP29();
    writeSystemOnMsg();
    writeSystemOffMsg();
    getSysdataRecordCount(kMac);
    getTimeFromMongoServer();
  }
};

TEST_F(Secrets, NoCyclePrintsThePasswordWhateverTheConnectionString) {
  const std::string refused = "127.0.0.1:" + std::to_string(unusedLoopbackPort());
  const std::string live = "127.0.0.1:" + std::to_string(serverPort());
  struct Case {
    std::string uri;
    std::vector<std::string> secrets;  // none may appear on any line
  } cases[] = {
      // Refused by the driver, which quotes the password in its error.
      {"mongodb://user:pa:ss-one@" + refused + "/", {"pa:ss-one", "ss-one"}},
      {"mongodb://us:er:two-secret@" + live + "/", {"er:two-secret", "two-secret"}},
      {"mongodb://user:three/secret@" + refused + "/", {"three/secret", "three", "/secret"}},
      {"mongodb://user:bad%ZZfour@" + refused + "/", {"bad%ZZfour", "ZZfour"}},
      {"mongodb+srv://user:srvfive@nohost.invalid/", {"srvfive"}},
      // Accepted; an unescaped '@' splits the password and the driver quotes
      // its second half as a host.
      {"mongodb://user:sixhid@den6@" + refused + "/", {"sixhid@den6", "sixhid", "den6"}},
      {"mongodb://user:p%40ss%3Aseven@" + live + "/", {"p%40ss%3Aseven", "p@ss:seven", "seven"}},
      {"mongodb://user:eightpw@" + refused + "," + live + "/?replicaSet=rs0&serverSelectionTryOnce=true",
       {"eightpw"}},
      {"mongodb://user:ninepw@" + live + "/?authMechanism=SCRAM-SHA-256", {"ninepw"}},
      // The TLS key file's pass phrase is a secret too.
      {"mongodb://" + live + "/?tls=true&tlsCertificateKeyFile=/nonexistent/key.pem"
           "&tlsCertificateKeyFilePassword=ten%2Dkeypw",
       {"ten%2Dkeypw", "ten-keypw"}},
      // The driver splits options at '&' only: a ';' belongs to the value.
      {"mongodb://" + live + "/?tls=true&tlsCertificateKeyFile=/nonexistent/key.pem"
           "&tlsCertificateKeyFilePassword=eleven;cret",
       {"eleven", ";cret"}},
      // A '?' in the password does not start the options: the pass phrase
      // right after the real '?' is the first option, not part of one.
      {"mongodb://user:pa?ss12@" + live + "/?sslClientCertificateKeyPassword=twelve-keypw"
           "&tls=true&tlsCertificateKeyFile=/nonexistent/key.pem",
       {"pa?ss12", "twelve-keypw"}},
      // Every value of the mechanism's properties.
      {"mongodb://user:thirteenpw@" + live +
           "/?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:fourteen-token",
       {"thirteenpw", "fourteen-token"}},
      {"mongodb://" + live + "/?authMechanismProperties=fifteen-token,SERVICE_NAME:sixteen-svc",
       {"fifteen-token", "sixteen-svc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    setAddress(c.uri);
    log.clear();
    StderrToFile err;
    runEveryCycle();
    const std::string out = log.text() + err.text();
    EXPECT_NE(out.find("MongoAddr"), std::string::npos);
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(out.find(secret), std::string::npos) << "'" << secret << "' printed:\n" << out;
    }
  }
}

}  // namespace
}  // namespace qx::test
