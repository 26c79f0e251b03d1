/*
 * Reads a file in chunks of up to 1024 bytes until a read returns zero, so no size is needed
 * beforehand.
 */
#include "peripherals/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace qx {

TextFileRead readTextFile(const std::string& path, const std::string& displayPath) {
  TextFileRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = osError("open", displayPath, errno);
    return out;
  }
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Text gathered before the failure stays in the result, so callers must check `error` first.
      out.error = osError("read", displayPath, errno);
      break;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace qx
