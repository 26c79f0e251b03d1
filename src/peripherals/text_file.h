// Whole-file reads of small text files (sysfs uevent files).
#pragma once

#include <string>

#include "common/error.h"

namespace qx {

struct TextFileRead {
  std::string text;
  MaybeError error;  // set when the file cannot be opened or read
};

// Reads the file at `path` (an operating-system path, already resolved under
// the sandbox root). `displayPath` names the file in the error text, which
// reads "open <displayPath>: <reason>".
TextFileRead readTextFile(const std::string& path, const std::string& displayPath);

}  // namespace qx
