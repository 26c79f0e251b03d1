// Operating-system errors as this system's error values.
//
// One form everywhere: "<op> <path>: <text>" for a failed call on a path
// (e.g. "open /media/data/ver.txt: No such file or directory") and
// "<name>: <text>" for a failed system call without one (e.g.
// "SYS_IOCTL: Inappropriate ioctl for device"). <text> is the C library's
// text of the error number.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace qx {

// The C library's text for error number `err`. Thread-safe.
std::string errnoText(int err);

// "<op> <path>: <errnoText(err)>"
Error osError(std::string_view op, std::string_view path, int err);

// "<name>: <errnoText(err)>"
Error syscallError(std::string_view name, int err);

}  // namespace qx
