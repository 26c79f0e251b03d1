#include "serial/fd_stream.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/os_error.h"

namespace qx::serial {

void FdStream::discardInput() {
  if (fd_ >= 0) ::tcflush(fd_, TCIFLUSH);  // not a line (a plain file): nothing to drop
}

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
  return pollReadable(
      static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(within.count(), 0, 1'000'000)));
}

ByteStream::ReadResult FdStream::readWithin(uint8_t* buf, size_t len,
                                            std::chrono::milliseconds within) {
  if (fd_ < 0) return {0, osError("read", path_, EBADF)};
  // The read blocks as the line says (until 4 bytes wait) and the limit is a
  // signal that interrupts it: one system call a line, where a wait for
  // input and then a read would be two. A read the signal interrupts after
  // the first bytes of a line returns those bytes, as any read may cut a
  // line.
  Clock::time_point now = Clock::now();
  const Clock::time_point deadline = now + within;
  for (;;) {
    if (within <= std::chrono::milliseconds::zero() ||
        !interrupt_.interruptBy(now, deadline, within)) {
      // No limit to be had: wait as readable() does, then read.
      if (!readable(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()))) return {};
      return read(buf, len);
    }
    ssize_t n = ::read(fd_, buf, len);
    if (n > 0) return {static_cast<size_t>(n), std::nullopt};
    if (n == 0) return {0, Error{"read " + path_ + ": end of file"}};
    if (errno != EINTR) return {0, osError("read", path_, errno)};
    now = Clock::now();
    if (now >= deadline) return {};  // quiet for the whole limit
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
  interrupt_.release();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace qx::serial
