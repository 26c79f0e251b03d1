/*
 * Fills a temporary file beside the target and renames it into place; the first error is kept,
 * skips the later steps except the close, and leads to the unlink.
 */
#include "status/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/os_error.h"

namespace qx {

MaybeError writeFileAtomically(const std::string& path, const std::string& text,
                               const std::string& shownPath) {
  const size_t slash = path.rfind('/');
  // For "/a.prom" dir is empty and the template becomes "/.a.prom.XXXXXX"; for "a.prom" it is
  // "./.a.prom.XXXXXX".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = dir + "/." + name + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return osError("create", shownPath, errno);
  const std::string tmp(buf.data());

  MaybeError err;
  // mkostemp creates the file with mode 0600, which would shut out other users.
  if (::fchmod(fd, 0644) != 0) err = osError("chmod", shownPath, errno);
  // A write may take only part of the text, so done marks where the next one resumes.
  for (size_t done = 0; !err && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = osError("write", shownPath, errno);
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (::close(fd) != 0 && !err) err = osError("close", shownPath, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = osError("rename", shownPath, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace qx
