#pragma once

#include "common/line_path.h"

// Tells systemd how the gateway is doing when it runs as a Type=notify
// service with a watchdog (NOTIFY_SOCKET, WATCHDOG_USEC set by systemd).
// Without systemd both calls do nothing.

namespace qx {

// Start-up is done: the service counts as started from here on.
void notifyReady();

// The acquisition loop is alive. Called from every pass; it sends
// "WATCHDOG=1" only when the watchdog is on and the last ping is at least
// a quarter of the watchdog period (at most 5 s) old; otherwise a pass
// costs one clock read.
QX_LINE_PATH void notifyWatchdog();

}  // namespace qx
