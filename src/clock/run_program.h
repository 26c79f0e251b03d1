// Finding a program on the command search path and running it without a
// shell.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace qx {

struct PathLookup {
  std::string path;  // absolute path of the program; "" on error
  MaybeError error;
};

// Looks `name` up in the directories of PATH (the system's default search
// path when PATH is unset), taking the first regular file with an execute
// permission bit. Relative and empty PATH entries are skipped: a root process
// must not run whatever sits in its working directory.
PathLookup lookPath(const std::string& name);

// Runs the program at `path` with `args` (args[0] is the program's own name),
// standard input and output on /dev/null, and waits for it to end. Returns an
// error when it cannot be started or ends other than with status 0; the first
// line of what it wrote to its standard error then follows in parentheses
// ("exit status 1 (date: cannot set date: Operation not permitted)"). Nothing
// of its output is printed. Safe to call from any thread of a multi-threaded
// process.
MaybeError runProgram(const std::string& path, const std::vector<std::string>& args);

}  // namespace qx
