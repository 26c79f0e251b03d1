#include "serial/fd_stream.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>

#include "common/os_error.h"

namespace qx::serial {

ByteStream::ReadResult FdStream::read(uint8_t* buf, size_t len) {
  if (fd_ < 0) return {0, osError("read", path_, EBADF)};
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    if (n > 0) return {static_cast<size_t>(n), std::nullopt};
    if (n == 0) return {0, Error{"read " + path_ + ": end of file"}};
    if (errno != EINTR) return {0, osError("read", path_, errno)};
  }
}

bool FdStream::pollReadable(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, timeoutMs);
  // A signal ends the wait early: the caller comes back for another.
  if (n < 0) return errno != EINTR;
  return n > 0;
}

bool FdStream::readable(std::chrono::milliseconds within) {
  if (fd_ < 0) return true;
  const int ms =
      static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(within.count(), 0, 1'000'000));
  if (epollFd_ < 0 && !epollFailed_) {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    // Level-triggered, like poll(): input left unread is reported again.
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (epollFd_ < 0 || ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd_, &ev) < 0) {
      if (epollFd_ >= 0) ::close(epollFd_);
      epollFd_ = -1;
      epollFailed_ = true;
    }
  }
  if (epollFd_ < 0) return pollReadable(ms);
  // Errors and hang-ups are reported without being asked for, as by poll().
  epoll_event ev{};
  int n = ::epoll_wait(epollFd_, &ev, 1, ms);
  if (n < 0) return errno != EINTR;
  return n > 0;
}

ByteStream::WriteResult FdStream::write(const uint8_t* buf, size_t len) {
  if (fd_ < 0) return {0, osError("write", path_, EBADF)};
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd_, buf + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, osError("write", path_, errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, std::nullopt};
}

void FdStream::close() {
  if (epollFd_ >= 0) {
    ::close(epollFd_);
    epollFd_ = -1;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace qx::serial
