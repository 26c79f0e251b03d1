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
    // A read that filled the buffer may have left input behind, which no
    // new edge will announce.
    checkLevel_ = n == static_cast<ssize_t>(len);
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
    // Edge-triggered: a level-triggered entry goes back on the ready list
    // each time it is reported, so the next wait would first ask the line
    // discipline again (and flush its buffer work) only to find the input
    // read. Input that can be left unread is waited for with poll() instead.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    if (epollFd_ < 0 || ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd_, &ev) < 0) {
      if (epollFd_ >= 0) ::close(epollFd_);
      epollFd_ = -1;
      epollFailed_ = true;
    }
  }
  if (epollFd_ < 0 || checkLevel_) {
    bool ready = pollReadable(ms);
    checkLevel_ = ready;
    return ready;
  }
  // Errors and hang-ups are reported without being asked for, as by poll().
  // The edge is spent once reported: until a read takes the input, it is
  // looked for by level.
  epoll_event ev{};
  int n = ::epoll_wait(epollFd_, &ev, 1, ms);
  if (n < 0) return errno != EINTR;
  checkLevel_ = n > 0;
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
