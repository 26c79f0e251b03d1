#include "support/pty_pair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace qx::test {

PtyPair::PtyPair() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) {
    ADD_FAILURE() << "posix_openpt: " << std::strerror(errno);
    return;
  }
  char name[128];
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, name, sizeof name) != 0) {
    ADD_FAILURE() << "pseudo-terminal set-up: " << std::strerror(errno);
    closeMaster();
    return;
  }
  slavePath_ = name;
  // Put the line in raw mode once; the settings stay with the terminal across
  // later opens and closes of the slave.
  int slave = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    ADD_FAILURE() << "open " << slavePath_ << ": " << std::strerror(errno);
    return;
  }
  struct termios t;
  if (::tcgetattr(slave, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  ::close(slave);
}

PtyPair::~PtyPair() {
  closeMaster();
}

bool PtyPair::waitUntilRead(std::chrono::milliseconds timeout) {
  // The count of unread input on the slave side; a short pause first lets
  // the bytes just written reach that queue.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (;;) {
    int slave = ::open(slavePath_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int unread = -1;
    if (slave >= 0) {
      if (::ioctl(slave, FIONREAD, &unread) != 0) unread = -1;
      ::close(slave);
    }
    if (unread == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool PtyPair::writeToGateway(std::string_view bytes) {
  while (!bytes.empty()) {
    if (master_ < 0) return false;
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string PtyPair::readFromGateway(size_t count, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::string out;
  while (master_ >= 0 && out.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {master_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    char buf[256];
    ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else {
      // No slave open at the moment (the gateway is between a close and its
      // next open): the master reports a hang-up until one opens again.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return out;
}

void PtyPair::closeMaster() {
  if (master_ >= 0) {
    ::close(master_);
    master_ = -1;
  }
}

}  // namespace qx::test
