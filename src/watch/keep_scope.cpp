#include "keep_scope.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "error.h"
#include "metrics.h"
#include "retry.h"
#include "say.h"
#include "service_notify.h"
#include "signal_watch.h"
#include "watch_report.h"
#include "watch_state.h"

namespace {

// The watcher directories of the request's scope; without -prefix the files are read for the
// top-level paths they write.
std::vector<std::string> watcherDirectoriesOf(const SyncRequest& request) {
  if (request.owned) return watcherDirectories(true, request.scopeRoot, {});
  SyncRun files;
  readWanted(request.files, &files);
  return watcherDirectories(false, "", wantedPaths(files.wanted));
}

// Waits as standby until the watcher is active: reports the active watcher, looks again when the key
// before its own goes, registers again when its own was lost, and retries with a growing pause
// while the store cannot be reached. Returns false when SIGTERM or SIGINT came first, having given
// up its place.
bool awaitActive(const Config& config, const SyncRequest& request, Election* election, WatchInputs* inputs) {
  WatchReport report{request.json, request.style.colour, request.style.quiet, request.style.redact};
  std::string told;  // the active watcher last reported
  bool lost = false;
  int64_t backoffNs = kFirstBackoffNs, retryAtNs = 0;
  for (;;) {
    if (election->role == WatchRole::Active) {
      noteRole(ServiceRole::Active);
      say(activeLine(report, logTimestamp()), IfUnwritten::Drop);
      return true;
    }
    if (election->role == WatchRole::Standby && election->leader != told) {
      told = election->leader;
      noteRole(ServiceRole::Standby);
      notifyReady();  // a standby is up as what it is: the service manager must not time its start out
      say(standbyLine(report, logTimestamp(), told), IfUnwritten::Drop);
    }
    bool due = !election->ahead;  // nothing to wait for: look again now or after the pause
    int64_t now = monotonicNowNs();
    int timeout = !due ? -1 : static_cast<int>((std::max<int64_t>(0, retryAtNs - now) + 999'999) / 1'000'000);
    pollfd ready[3] = {{inputs->signals.number, POLLIN, 0},
                       {inputs->files.inotify.number, POLLIN, 0},
                       {election->ahead ? watchDescriptor(election->ahead) : -1, POLLIN, 0}};
    if (::poll(ready, 3, watchdogTimeoutMs(timeout, now)) < 0 && errno != EINTR)
      throw Error("poll: " + systemReason(errno));
    now = monotonicNowNs();
    tendWatchdog(now);
    SignalRequests signals = takeSignals(inputs->signals);
    if (signals.stop) {
      noteStopping();
      notifyStopping();
      say(stoppedLine(report, logTimestamp(), signals.stopName), IfUnwritten::Drop);
      failureOf([&] { resign(config.client, election, deadlineAfter(kReconnectDeadline)); });
      return false;
    }
    if (ready[1].revents) takeFileNotices(&inputs->files, now);  // the first plan reads the files anyway
    if (!ready[2].revents && !(due && now >= retryAtNs)) continue;
    Deadline deadline = deadlineAfter(lost ? std::min(config.timeout, kReconnectDeadline) : config.timeout);
    std::string error = failureOf([&] { advanceElection(config.client, election, deadline); });
    if (error.empty()) {
      lost = false;
      backoffNs = kFirstBackoffNs;
      continue;
    }
    election->ahead.reset();
    if (!lost) say(storeLostLine(report, logTimestamp(), error), IfUnwritten::Drop);
    lost = true;
    retryAtNs = now + backoffNs;
    backoffNs = std::min(2 * backoffNs, kMaxBackoffNs);
  }
}

}  // namespace

int keepScope(const Config& config, const SyncRequest& request, SyncRun* run, WatchInputs* inputs) {
  // A dry run writes nothing, and files that write no key have no place to register: such a
  // watcher neither registers nor waits.
  std::vector<std::string> directories = request.dryRun ? std::vector<std::string>{} : watcherDirectoriesOf(request);
  if (directories.empty()) {
    syncStore(config, request, run);
    return watchStore(config, request, run, inputs);
  }
  Election election{directories, thisWatcher(request.files)};
  campaign(config.client, &election, deadlineAfter(config.timeout));
  for (bool first = true;; first = false) {
    if (election.role != WatchRole::Active && !awaitActive(config, request, &election, inputs)) return 0;
    if (!first) *run = SyncRun{};
    syncStore(config, request, run);
    int status = watchStore(config, request, run, inputs, &election);
    if (status != kDemoted) {
      failureOf([&] { resign(config.client, &election, deadlineAfter(kReconnectDeadline)); });
      return status;
    }
    stepDown(&election);
  }
}

