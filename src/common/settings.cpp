/*
 * Holds the one process-wide Settings, built with its defaults on first call.
 */
#include "common/settings.h"

namespace qx {

Settings& settings() {
  static Settings s;
  return s;
}

}  // namespace qx
