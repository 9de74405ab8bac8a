// The service side of -watch for programs built without its libraries: keyloom, which never
// watches, and a keyloom-sync linked statically (KEYLOOM_STATIC), for which there is no static
// prometheus-cpp, civetweb or libsystemd. Nothing is served and no service manager is told.
#include "metrics.h"
#include "service_notify.h"

std::string serveMetrics(const std::string&, int64_t) {
  return "flag -metrics: this keyloom-sync is built without the metrics server (a static build)";
}
void noteLoopWaiting() {}
void noteLoopBusy(int64_t) {}
void noteDrift(size_t) {}
void noteHealed(size_t, size_t, size_t, int64_t) {}
void noteHealFailed() {}
void noteContestedKeys(size_t) {}
void noteStoreUp() {}
void noteStoreDown(const std::string&) {}
void noteFileError(const std::string&) {}
void noteFilesGood() {}
void noteReconciled() {}
void noteLockWait(int64_t) {}
void noteFirstApplyDone() {}
void noteRole(ServiceRole) {}
void noteStopping() {}
void notifyReady() {}
void notifyStopping() {}
int watchdogTimeoutMs(int timeoutMs, int64_t) { return timeoutMs; }
void tendWatchdog(int64_t) {}
