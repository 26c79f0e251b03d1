#include "serial/fd_stream.h"

#include <poll.h>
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

bool FdStream::readable(std::chrono::milliseconds within) {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(within.count(), 0, 1'000'000);
  int n = ::poll(&p, 1, static_cast<int>(ms));
  // A signal ends the wait early: the caller comes back for another.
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
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace qx::serial
