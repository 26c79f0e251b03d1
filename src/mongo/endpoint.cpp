// initWrite: loading the database endpoint file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "common/log.h"
#include "common/os_error.h"
#include "common/sandbox.h"
#include "mongo/uri_mask.h"
#include "mongo/endpoint.h"
#include "state/station_state.h"

namespace qx {
namespace {

constexpr const char* kEndpointFile = "/media/data/MongoS.dat";

}  // namespace

void initWrite() {
  const std::string path = rootPath(kEndpointFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logLine(osError("open", kEndpointFile, errno).message);
    return;
  }
  logLine("Successfully Opened MongoS.dat");

  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // A read error leaves what was read; the string then fails where it is
      // used, with the driver's error text, like any other bad endpoint.
      break;
    }
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();

  logLine("MongoAddr", maskConnectionString(text));
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().mongoServerAddr = text;
  }
  state().connectionStatusLS = true;
  ::close(fd);
}

}  // namespace qx
