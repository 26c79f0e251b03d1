/*
 * Reads the whole time-zone file into memory, retrying interrupted reads, and hands the content to
 * zoneTextOf to extract the quoted zone text.
 */
#include "clock/zone_file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "clock/zone_file.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/sandbox.h"

namespace qx {

std::string readZoneFile() {
  static const char* kBoxPath = "/media/data/Time.dat";
  int fd = ::open(rootPath(kBoxPath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logLine(osError("open", kBoxPath, errno).message);
    return "";
  }
  std::string content;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Log before closing, as close may change errno. Content read so far is dropped, so a
      // partial zone text is never returned.
      logLine(osError("read", kBoxPath, errno).message);
      ::close(fd);
      return "";
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return zoneTextOf(content);
}

}  // namespace qx
