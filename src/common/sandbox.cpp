/*
 * Reads the sandbox root and the NTP server from the environment on first use, then hands out
 * copies under one mutex, so a reload can replace both while other threads ask.
 */
#include "common/sandbox.h"

#include <cstdlib>
#include <mutex>

namespace qx {
namespace {

struct SandboxConfig {
  std::string root;
  NtpServer ntp;
};

SandboxConfig readEnvironment() {
  SandboxConfig c;
  if (const char* r = std::getenv("QXGATE_ROOT"); r && *r) {
    // Trailing slashes go, as box paths bring their own: "/tmp/box/" and "/dev/input" join as
    // "/tmp/box/dev/input".
    c.root = r;
    while (c.root.size() > 1 && c.root.back() == '/') c.root.pop_back();
  }
  c.ntp.host = kDefaultNtpHost;
  if (const char* n = std::getenv("QXGATE_NTP_SERVER"); n && *n) {
    std::string s = n;
    auto colon = s.rfind(':');
    if (colon != std::string::npos && s.find(':') == colon) {  // host:port, not a bare IPv6
      c.ntp.host = s.substr(0, colon);
      unsigned long p = std::strtoul(s.c_str() + colon + 1, nullptr, 10);
      // Port text without leading digits parses as 0 and, like 70000, leaves the default 123 in
      // place.
      if (p > 0 && p < 65536) c.ntp.port = static_cast<uint16_t>(p);
    } else {
      c.ntp.host = s;
    }
  }
  return c;
}

std::mutex& configMutex() {
  static std::mutex m;
  return m;
}

SandboxConfig& config() {
  static SandboxConfig c = readEnvironment();
  return c;
}

}  // namespace

std::string rootPath(const std::string& boxPath) {
  std::lock_guard<std::mutex> lk(configMutex());
  return config().root + boxPath;
}

NtpServer ntpServer() {
  std::lock_guard<std::mutex> lk(configMutex());
  return config().ntp;
}

void reloadSandboxFromEnvironment() {
  std::lock_guard<std::mutex> lk(configMutex());
  config() = readEnvironment();
}

}  // namespace qx
