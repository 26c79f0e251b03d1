#include "supervisor/version_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/error.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/sandbox.h"

namespace qx {
namespace {

// Errors name `boxPath`, as every file error of the box does; `path` is where
// it is actually written (the same on the box, under the root in a sandbox).
MaybeError writeWhole(const std::string& boxPath, const char* text) {
  const std::string path = rootPath(boxPath);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return osError("open", boxPath, errno);
  MaybeError result;
  const size_t len = std::strlen(text);
  for (size_t done = 0; done < len;) {
    ssize_t n = ::write(fd, text + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = osError("write", boxPath, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !result) result = osError("close", boxPath, errno);
  return result;
}

}  // namespace

void writeVer() {
  if (MaybeError e = writeWhole(kVersionFilePath, kVersionText)) logLine(e->message);
}

}  // namespace qx
