// The database over TLS: a TLS-terminating proxy (Debian's stunnel4) in front
// of jongodb, with certificate authorities made for the test (openssl).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "writer/writers.h"
#include "support/database_fixture.h"

extern char** environ;

namespace qx::test {
namespace {

namespace fs = std::filesystem;

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// stunnel accepting TLS on a loopback port with one certificate and passing
// the plain bytes to `targetPort`.
class TlsProxy {
 public:
  TlsProxy(const fs::path& dir, const std::string& name, uint16_t targetPort) {
    port_ = unusedLoopbackPort();
    const fs::path conf = dir / (name + ".conf");
    std::ofstream(conf) << "foreground = yes\npid =\nsyslog = no\ndebug = 0\n[db]\naccept = 127.0.0.1:" << port_
                        << "\nconnect = 127.0.0.1:" << targetPort << "\ncert = "
                        << (dir / (name + ".crt")).string() << "\nkey = "
                        << (dir / (name + ".key")).string() << "\n";
    std::string bin = "/usr/bin/stunnel4", c = conf.string();
    char* argv[] = {bin.data(), c.data(), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // Ready when its port takes connections.
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      if (sh("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port_) + "'")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "stunnel did not start";
  }
  ~TlsProxy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

class Tls : public PublishingTest {
 protected:
  void SetUp() override {
    PublishingTest::SetUp();
    if (!fs::exists("/usr/bin/stunnel4") || !fs::exists("/usr/bin/openssl")) {
      GTEST_SKIP() << "stunnel4 or openssl missing";
    }
    char tmpl[] = "/tmp/qx-tls-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(makeCa("ca") && makeCa("otherca"));
    ASSERT_TRUE(makeCert("good", "ca", "127.0.0.1", "IP:127.0.0.1"));
    ASSERT_TRUE(makeCert("foreign", "otherca", "127.0.0.1", "IP:127.0.0.1"));
    ASSERT_TRUE(makeCert("misnamed", "ca", "db.other-plant.example", "DNS:db.other-plant.example"));
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
    PublishingTest::TearDown();
  }
  bool makeCa(const std::string& name) {
    const std::string p = (dir_ / name).string();
    return sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " +
              p + ".key -out " + p + ".crt");
  }
  bool makeCert(const std::string& name, const std::string& ca, const std::string& cn,
                const std::string& san) {
    const std::string p = (dir_ / name).string(), c = (dir_ / ca).string();
    std::ofstream(p + ".ext") << "subjectAltName=" << san << "\n";
    return sh("openssl req -newkey rsa:2048 -nodes -subj /CN=" + cn + " -keyout " + p +
              ".key -out " + p + ".csr") &&
           sh("openssl x509 -req -in " + p + ".csr -CA " + c + ".crt -CAkey " + c +
              ".key -CAcreateserial -days 2 -extfile " + p + ".ext -out " + p + ".crt");
  }
  size_t writeJoint(const std::string& addr) {
    clearCollection(uri(), "logdata", "qxdata");
    setAddress(addr);
    {
      std::lock_guard<std::mutex> lk(stateLock());
      state().sendDataToServer = R"({"SolderEvent":"3"})";
    }
    log.clear();
    writeDB();
    return stored("qxdata").size();
  }
  fs::path dir_;
};

TEST_F(Tls, StoredOverTlsRefusedForAForeignOrMisnamedCertificateUnlessAllowed) {
  TlsProxy good(dir_, "good", serverPort()), foreign(dir_, "foreign", serverPort()),
      misnamed(dir_, "misnamed", serverPort());
  const std::string ca = "&tlsCAFile=" + (dir_ / "ca.crt").string();
  auto at = [](const TlsProxy& p) { return "mongodb://127.0.0.1:" + std::to_string(p.port()) + "/?tls=true"; };

  EXPECT_EQ(writeJoint(at(good) + ca), 1u) << log.text();

  for (const TlsProxy* refused : {&foreign, &misnamed}) {
    EXPECT_EQ(writeJoint(at(*refused) + ca), 0u) << log.text();
    // The driver's error closes the cycle's lines.
    EXPECT_NE(log.lines().back().find("No suitable servers found"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("BEGIN"), std::string::npos) << log.text();  // no key or certificate text
  }

  EXPECT_EQ(writeJoint(at(foreign) + ca + "&tlsAllowInvalidCertificates=true"), 1u) << log.text();
  EXPECT_EQ(writeJoint(at(misnamed) + ca + "&tlsAllowInvalidHostnames=true"), 1u) << log.text();
  EXPECT_EQ(writeJoint(at(foreign) + "&tlsInsecure=true"), 1u) << log.text();
}

}  // namespace
}  // namespace qx::test
