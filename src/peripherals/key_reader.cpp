#include "peripherals/key_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/os_error.h"
#include "common/sandbox.h"
#include "peripherals/input_devices.h"

namespace qx {
namespace {

// The kernel's record size of this platform: 24 bytes on 64-bit hosts, 16 on
// the 32-bit box.
constexpr size_t kRecordSize = sizeof(input_event);
constexpr size_t kRecordsPerRead = 64;

}  // namespace

KeyReader::KeyReader(int deviceFd, int wakeFd) : deviceFd_(deviceFd), wakeFd_(wakeFd) {
  thread_ = std::thread([this] { readLoop(); });
}

KeyReader::~KeyReader() {
  uint64_t one = 1;
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  stream_.cancel();
  thread_.join();
  ::close(deviceFd_);
  ::close(wakeFd_);
}

void KeyReader::readLoop() {
  // A read may end inside a record (a FIFO delivers what was written); the
  // tail is kept until the rest arrives.
  std::array<uint8_t, kRecordSize * kRecordsPerRead> buf;
  size_t have = 0;
  for (;;) {
    std::array<pollfd, 2> fds{{{deviceFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;  // the reader is being destroyed
    if (fds[0].revents & POLLNVAL) break;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(deviceFd_, buf.data() + have, buf.size() - have);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // end of file, or the device has failed or gone
    have += static_cast<size_t>(n);
    size_t used = 0;
    bool cancelled = false;
    for (; have - used >= kRecordSize; used += kRecordSize) {
      input_event ev;
      std::memcpy(&ev, buf.data() + used, kRecordSize);
      if (!stream_.push(ev)) {
        cancelled = true;
        break;
      }
    }
    if (cancelled) break;
    std::memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
  }
  stream_.end();
}

KeyReaderOpen openKeyReader(const InputDevice& device) {
  std::string boxPath = "/dev/input/event" + std::to_string(device.number);
  if (!runningAsSuperuser()) {
    return {nullptr, Error{"open " + boxPath + ": superuser rights needed"}};
  }
  // Non-blocking so that opening a FIFO does not wait for its writer; the
  // reading thread waits in poll() instead.
  int fd = ::open(rootPath(boxPath).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {nullptr, osError("open", boxPath, errno)};
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    Error e = syscallError("eventfd", errno);
    ::close(fd);
    return {nullptr, e};
  }
  return {std::unique_ptr<KeyReader>(new KeyReader(fd, wake)), std::nullopt};
}

}  // namespace qx
