#include "common/os_error.h"

#include <string.h>

namespace qx {
namespace {

// strerror_r comes in two flavours; each overload takes the result of one.
[[maybe_unused]] const char* pickText(int rc, const char* buf) {
  return rc == 0 ? buf : "unknown error";
}
[[maybe_unused]] const char* pickText(const char* text, const char*) {
  return text;
}

}  // namespace

std::string errnoText(int err) {
  char buf[256] = {};
  return pickText(::strerror_r(err, buf, sizeof buf), buf);
}

Error osError(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += errnoText(err);
  return Error{std::move(m)};
}

Error syscallError(std::string_view name, int err) {
  std::string m(name);
  m += ": ";
  m += errnoText(err);
  return Error{std::move(m)};
}

}  // namespace qx
