#include "supervisor/service_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace qx {

namespace {
using Clock = std::chrono::steady_clock;

// A ping every 5 s at most, and at least four per watchdog period, so a
// pass that comes late now and then never lets the period run out.
constexpr std::chrono::microseconds kLongestPingInterval = std::chrono::seconds(5);

struct WatchdogPacing {
  bool enabled = false;
  std::chrono::microseconds interval{0};
  Clock::time_point last{};
  bool pinged = false;
};

WatchdogPacing& pacing() {
  // Read once: systemd sets WATCHDOG_USEC at exec and never changes it.
  static WatchdogPacing p = [] {
    WatchdogPacing w;
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
      w.enabled = true;
      w.interval = std::min(kLongestPingInterval,
                            std::chrono::microseconds(static_cast<int64_t>(usec / 4)));
    }
    return w;
  }();
  return p;
}
}  // namespace

void notifyReady() {
  sd_notify(0, "READY=1");
}

// Only the acquisition thread calls this.
void notifyWatchdog() {
  WatchdogPacing& p = pacing();
  if (!p.enabled) return;
  Clock::time_point now = Clock::now();
  if (p.pinged && now - p.last < p.interval) return;
  p.pinged = true;
  p.last = now;
  sd_notify(0, "WATCHDOG=1");
}

}  // namespace qx
