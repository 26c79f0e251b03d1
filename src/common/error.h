// Errors are values: "no error" or an error carrying its message text.
#pragma once

#include <optional>
#include <string>

namespace qx {

struct Error {
  std::string message;
};

// nullopt means no error.
using MaybeError = std::optional<Error>;

}  // namespace qx
