// Where the box's fixed paths and the NTP server are, read once at start.
//
// QXGATE_ROOT=<dir> resolves every fixed path (/media/data/..., /dev/ttyUSBn,
// /dev/input/..., /sys/class/input/...) under <dir>, so the real binary can run
// in a sandbox. QXGATE_NTP_SERVER=host[:port] names the NTP server.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

// Returns the box path `boxPath` (absolute, e.g. "/media/data/ver.txt") as it
// is to be opened: unchanged on the box, prefixed by the sandbox root otherwise.
std::string rootPath(const std::string& boxPath);

struct NtpServer {
  std::string host;
  uint16_t port = 123;
};
NtpServer ntpServer();

// Default NTP server host of the box when QXGATE_NTP_SERVER is unset.
inline constexpr const char* kDefaultNtpHost = "pool.ntp.org";

// Tests only: re-reads the environment (the process normally reads it once).
void reloadSandboxFromEnvironment();

}  // namespace qx
