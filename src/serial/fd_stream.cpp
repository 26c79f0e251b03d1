#include "serial/fd_stream.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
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

namespace {
constexpr uint32_t kPortEvent = 0;
constexpr uint32_t kTimerEvent = 1;
}  // namespace

void FdStream::setUpWaits() {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  // Edge-triggered: a level-triggered entry goes back on the ready list each
  // time it is reported, so the next wait would first ask the line discipline
  // again (and flush its buffer work) only to find the input read. Input that
  // can be left unread is waited for with poll() instead.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u32 = kPortEvent;
  if (epollFd_ < 0 || ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd_, &ev) < 0) {
    if (epollFd_ >= 0) ::close(epollFd_);
    epollFd_ = -1;
    epollFailed_ = true;
    return;
  }
  // Without the timer a wait simply gives epoll_wait its time-out.
  timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  ev.data.u32 = kTimerEvent;
  if (timerFd_ >= 0 && ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, timerFd_, &ev) < 0) {
    ::close(timerFd_);
    timerFd_ = -1;
  }
}

bool FdStream::armTimer(Clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  itimerspec expiry{};
  expiry.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  expiry.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // The steady clock is CLOCK_MONOTONIC, so its time is the timer's.
  if (::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &expiry, nullptr) < 0) return false;
  timerAt_ = at;
  return true;
}

bool FdStream::readable(std::chrono::milliseconds within) {
  if (fd_ < 0) return true;
  const int ms =
      static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(within.count(), 0, 1'000'000));
  if (epollFd_ < 0 && !epollFailed_) setUpWaits();
  if (epollFd_ < 0 || checkLevel_) {
    bool ready = pollReadable(ms);
    checkLevel_ = ready;
    return ready;
  }
  // Errors and hang-ups are reported without being asked for, as by poll().
  // The edge is spent once reported: until a read takes the input, it is
  // looked for by level.
  //
  // The time limit is the timer's, which is left running past a wait that
  // input ends: at line rate a wait ends long before its limit, so a kernel
  // timer armed and cancelled in every wait would be work spent for nothing.
  // A timer that fires for an earlier wait's limit is set to this one's and
  // the wait goes on.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Without a timer set for this limit (none to be had, or it could not
    // be set) the wait counts the time left by itself.
    int timeoutMs = -1;
    if (ms == 0 || timerFd_ < 0 || ((!timerAt_ || *timerAt_ > deadline) && !armTimer(deadline))) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    epoll_event ev[2];
    int n = ::epoll_wait(epollFd_, ev, 2, timeoutMs);
    if (n < 0) return errno != EINTR;
    if (n == 0) return false;
    bool input = false;
    for (int i = 0; i < n; ++i) {
      if (ev[i].data.u32 == kPortEvent) input = true;
      if (ev[i].data.u32 == kTimerEvent) timerAt_.reset();
    }
    if (input) {
      checkLevel_ = true;
      return true;
    }
    if (Clock::now() >= deadline) return false;
  }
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
  if (timerFd_ >= 0) {
    ::close(timerFd_);
    timerFd_ = -1;
    timerAt_.reset();
  }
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
