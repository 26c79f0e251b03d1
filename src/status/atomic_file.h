// Replacing a file so that a reader sees the old content or the new, never a
// part: the text goes to a temporary file in the same directory, which is then
// renamed over the file.
#pragma once

#include <string>

#include "common/error.h"

namespace qx {

// Writes `text` as the whole content of `path` (mode 0644). The temporary file
// is "<dir>/.<name>.XXXXXX", so a reader that picks files by their ending
// (the node exporter takes *.prom) never takes it; it is removed on failure.
// No fsync: the files are rewritten every few seconds and a crash may leave
// the old content. Errors name `shownPath` (the box path).
MaybeError writeFileAtomically(const std::string& path, const std::string& text,
                               const std::string& shownPath);

}  // namespace qx
