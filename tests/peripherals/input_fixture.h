// Input devices for tests: a sysfs/devfs fixture under a sandbox root, with a
// FIFO standing in for /dev/input/eventN, and the key events written into it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox_root.h"

namespace qx::test {

inline input_event inputEvent(uint16_t type, uint16_t code, int32_t value) {
  input_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = type;
  ev.code = code;
  ev.value = value;
  return ev;
}
inline input_event keyRelease(uint16_t code) {
  return inputEvent(EV_KEY, code, 0);
}
inline input_event keyPress(uint16_t code) {
  return inputEvent(EV_KEY, code, 1);
}
inline input_event keyRepeat(uint16_t code) {
  return inputEvent(EV_KEY, code, 2);
}

// The releases a scanner sends for `keys`, then ENTER.
inline std::vector<input_event> scannedCode(const std::vector<uint16_t>& keys) {
  std::vector<input_event> out;
  for (uint16_t k : keys) {
    out.push_back(keyPress(k));
    out.push_back(keyRelease(k));
    out.push_back(inputEvent(EV_SYN, SYN_REPORT, 0));
  }
  out.push_back(keyRelease(KEY_ENTER));
  return out;
}

// Input device N in the fixture tree: its own uevent with NAME="<name>", its
// parent's uevent with DRIVER=<driver> (no parent uevent when nullopt), and a
// FIFO as /dev/input/eventN.
inline void addInputDevice(SandboxRoot& root, int n, const std::string& name,
                           std::optional<std::string> driver) {
  std::string sys = "/sys/class/input/event" + std::to_string(n) + "/device";
  root.writeFile(sys + "/uevent", "PRODUCT=3/5e0/1300/110\nNAME=\"" + name +
                                      "\"\nPHYS=\"usb-0000:00:14.0-2/input0\"\n");
  if (driver) {
    root.writeFile(
        sys + "/device/uevent",
        "DRIVER=" + *driver + "\nHID_ID=0003:000005E0:00001300\nHID_NAME=" + name + "\n");
  }
  std::string dev = "/dev/input/event" + std::to_string(n);
  if (!root.exists(dev)) root.makeFifo(dev);
}

// The writing end of a FIFO device: the scanner's side of the cable.
class FifoWriter {
 public:
  FifoWriter() = default;
  ~FifoWriter() { close(); }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  // Opens `hostPath` for writing once a reader has it open (until then the
  // open fails with ENXIO). False when no reader came within `timeout`.
  bool open(const std::string& hostPath,
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      fd_ = ::open(hostPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ >= 0) break;
      if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return true;
  }

  bool writeBytes(const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
      ssize_t n = ::write(fd_, p, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }
  bool write(const std::vector<input_event>& events) {
    return writeBytes(events.data(), events.size() * sizeof(input_event));
  }

  // The device is unplugged: the reader sees end of file.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace qx::test
