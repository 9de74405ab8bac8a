#include "service_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>

namespace {

// The watchdog's keep-alive interval (half of WATCHDOG_USEC), 0 when there is no watchdog, and
// when the next keep-alive is due; read from the environment on first use.
struct Watchdog {
  int64_t intervalNs = 0;
  int64_t dueNs = 0;
};

// The watchdog of this process, as WATCHDOG_USEC (and WATCHDOG_PID, when set) ask for it.
Watchdog& watchdog() {
  static Watchdog dog = [] {
    Watchdog made;
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) made.intervalNs = static_cast<int64_t>(usec) * 1000 / 2;
    return made;
  }();
  return dog;
}

}  // namespace

void notifyReady() { sd_notify(0, "READY=1"); }

void notifyStopping() { sd_notify(0, "STOPPING=1"); }

int watchdogTimeoutMs(int timeoutMs, int64_t nowNs) {
  const Watchdog& dog = watchdog();
  if (dog.intervalNs == 0) return timeoutMs;
  int64_t leftNs = std::max<int64_t>(0, dog.dueNs - nowNs);
  int dueMs = static_cast<int>((leftNs + 999'999) / 1'000'000);
  return timeoutMs < 0 ? dueMs : std::min(timeoutMs, dueMs);
}

void tendWatchdog(int64_t nowNs) {
  Watchdog& dog = watchdog();
  if (dog.intervalNs == 0 || nowNs < dog.dueNs) return;
  sd_notify(0, "WATCHDOG=1");
  dog.dueNs = nowNs + dog.intervalNs;
}
