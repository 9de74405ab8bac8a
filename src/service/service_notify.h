#pragma once

#include <cstdint>

// What -watch tells a service manager such as systemd through NOTIFY_SOCKET (sd_notify's
// protocol). Without NOTIFY_SOCKET each call does nothing.

// The first apply is done: the service is up (READY=1).
void notifyReady();

// The run is stopping (STOPPING=1).
void notifyStopping();

// poll(2)'s timeout `timeoutMs` (-1: none) shortened to the next keep-alive the service manager's
// watchdog is due, when WATCHDOG_USEC asks for one; unchanged otherwise, so an idle run without a
// watchdog still waits without a timeout.
int watchdogTimeoutMs(int timeoutMs, int64_t nowNs);

// Sends the watchdog's keep-alive (WATCHDOG=1) when it is due at `nowNs`: every half of
// WATCHDOG_USEC, for as long as the watch's loop goes round.
void tendWatchdog(int64_t nowNs);
