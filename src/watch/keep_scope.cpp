#include "keep_scope.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "error.h"
#include "heal.h"
#include "metrics.h"
#include "retry.h"
#include "say.h"
#include "service_notify.h"
#include "signal_watch.h"
#include "watch_report.h"
#include "watch_state.h"

namespace {

// The pause before the second attempt to reach a store that did not answer at the start, doubled
// after each failed one up to kMaxBackoffNs.
constexpr int64_t kFirstStoreWaitNs = 1'000'000'000;
// The least time between two reports of a store that still cannot be reached at the start.
constexpr int64_t kStoreReportEveryNs = 3'000'000'000;

// A replica while it does not keep the scope: what it was asked, what it listens to, its report,
// and its place among the watchers.
struct Replica {
  const Config& config;
  const SyncRequest& request;
  WatchInputs* inputs;
  WatchReport report;
  Election* election = nullptr;  // null until it registers, and for a watcher that never does
  std::string told{};            // the active watcher last reported
};

// What ended a wait.
enum class Wake { Stop, Files, Descriptor, Time };

// What a step of the replica's way to the scope came to: it may go on, a stop came, or the files
// changed (to be checked again).
enum class Turn { Go, Stop, FilesChanged };

// Ends a wait on SIGTERM or SIGINT (`signal`): reported, and the replica's place given up so that a
// standby takes over at once.
void stopWaiting(const Replica& r, const std::string& signal) {
  noteStopping();
  notifyStopping();
  say(stoppedLine(r.report, logTimestamp(), signal), IfUnwritten::Drop);
  if (r.election) failureOf([&] { resign(r.config.client, r.election, deadlineAfter(kReconnectDeadline)); });
}

// Waits in poll(2) for the signals, the files' notices and `descriptor` (-1: none) until monotonic
// time `untilNs` (-1: no end), feeding the service manager's watchdog. Returns Stop after a stop
// (given up as stopWaiting says), Files when a change of the files settled, Descriptor when
// `descriptor` is readable, Time at `untilNs`.
Wake waitFor(const Replica& r, int descriptor, int64_t untilNs) {
  for (;;) {
    int64_t now = monotonicNowNs();
    int timeout = timeoutUntil(settleTimeoutMs(r.inputs->files, now), untilNs, now);
    pollfd ready[3] = {{r.inputs->signals.number, POLLIN, 0},
                       {r.inputs->files.inotify.number, POLLIN, 0},
                       {descriptor, POLLIN, 0}};
    if (::poll(ready, 3, watchdogTimeoutMs(timeout, now)) < 0 && errno != EINTR)
      throw Error("poll: " + systemReason(errno));
    now = monotonicNowNs();
    tendWatchdog(now);
    SignalRequests signals = takeSignals(r.inputs->signals);
    if (signals.stop) {
      stopWaiting(r, signals.stopName);
      return Wake::Stop;
    }
    if (ready[1].revents) takeFileNotices(&r.inputs->files, now);
    if (signals.reread) noteFileChange(&r.inputs->files, now - kFileSettleNs);
    if (takeSettledChange(&r.inputs->files, now)) return Wake::Files;
    if (ready[2].revents) return Wake::Descriptor;
    if (untilNs >= 0 && now >= untilNs) return Wake::Time;
  }
}

// True when the files can be used now (read into *fresh); otherwise says why, for /readyz too.
bool filesUsable(const Replica& r, SyncRun* fresh) {
  std::string problem = readUsableFiles(r.request, fresh);
  if (problem.empty()) {
    noteFilesGood();
    return true;
  }
  noteFileError(problem);
  say(fileWaitLine(r.report, logTimestamp(), problem), IfUnwritten::Drop);
  return false;
}

// Waits until the files can be used, read into *fresh: a replica whose files cannot be used does
// not take the scope, and never ends over them. False when SIGTERM or SIGINT came first.
bool awaitGoodFiles(const Replica& r, SyncRun* fresh) {
  for (;;) {
    *fresh = SyncRun{};
    if (filesUsable(r, fresh)) return true;
    Wake wake = waitFor(r, -1, -1);
    if (wake == Wake::Stop) return false;
  }
}

// Runs `step` against the store until it succeeds, with a growing pause between attempts; each
// failure is noted for /readyz and reported, at most once every kStoreReportEveryNs. The first
// attempt has the run's -timeout, the others at most kReconnectDeadline, so that a stop is seen soon.
Turn awaitStore(const Replica& r, const std::function<void(Deadline)>& step) {
  int64_t backoffNs = kFirstStoreWaitNs, reportedNs = -1;
  for (bool first = true;; first = false) {
    Deadline deadline = deadlineAfter(first ? r.config.timeout : std::min(r.config.timeout, kReconnectDeadline));
    std::string error = failureOf([&] { step(deadline); });
    if (error.empty()) {
      noteStoreUp();
      return Turn::Go;
    }
    noteStoreDown(error);
    int64_t now = monotonicNowNs();
    if (reportedNs < 0 || now - reportedNs >= kStoreReportEveryNs) {
      say(storeWaitLine(r.report, logTimestamp(), error, backoffNs), IfUnwritten::Drop);
      reportedNs = now;
    }
    Wake wake = waitFor(r, -1, now + backoffNs);
    if (wake == Wake::Stop) return Turn::Stop;
    if (wake == Wake::Files) return Turn::FilesChanged;
    backoffNs = std::min(2 * backoffNs, kMaxBackoffNs);
  }
}

// Waits as standby until the watcher is active: reports the active watcher, looks again when the key
// before its own goes (or its watch ends), registers again when its own was lost, and retries with
// a growing pause while the store cannot be reached. Returns Stop when SIGTERM or SIGINT came
// first, having given up its place; FilesChanged when a change of the files settled.
Turn awaitActive(Replica* r, Election* election) {
  bool lost = false;
  int64_t backoffNs = kFirstBackoffNs, retryAtNs = 0;
  for (;;) {
    if (election->role == WatchRole::Active) return Turn::Go;
    if (election->role == WatchRole::Standby && election->leader != r->told) {
      r->told = election->leader;
      noteRole(ServiceRole::Standby);
      notifyReady();  // a standby is up as what it is: the service manager must not time its start out
      say(standbyLine(r->report, logTimestamp(), r->told), IfUnwritten::Drop);
    }
    bool due = !election->ahead;  // nothing to wait for: look again now or after the pause
    Wake wake = waitFor(*r, election->ahead ? watchDescriptor(election->ahead) : -1, due ? retryAtNs : -1);
    if (wake == Wake::Stop) return Turn::Stop;
    if (wake == Wake::Files) return Turn::FilesChanged;
    Deadline deadline = deadlineAfter(lost ? std::min(r->config.timeout, kReconnectDeadline) : r->config.timeout);
    std::string error = failureOf([&] { advanceElection(r->config.client, election, deadline); });
    if (error.empty()) {
      noteStoreUp();
      lost = false;
      backoffNs = kFirstBackoffNs;
      continue;
    }
    election->ahead.reset();
    noteStoreDown(error);
    if (!lost) say(storeLostLine(r->report, logTimestamp(), error), IfUnwritten::Drop);
    lost = true;
    retryAtNs = monotonicNowNs() + backoffNs;
    backoffNs = std::min(2 * backoffNs, kMaxBackoffNs);
  }
}

// Registers the watcher once its files can be used and the store answers (a watcher demoted with
// a bad file in force waits here too), and waits as standby while another one is active. Gives
// its place up when its files can no longer be used, and waits for good ones before it registers
// again. Returns Go once active, Stop when SIGTERM or SIGINT came first.
Turn becomeActive(Replica* r, Election* election) {
  for (;;) {
    SyncRun fresh;
    if (election->role == WatchRole::None && !awaitGoodFiles(*r, &fresh)) return Turn::Stop;
    Turn turn = election->role != WatchRole::None
                    ? Turn::Go
                    : awaitStore(*r, [&](Deadline d) { campaign(r->config.client, election, d); });
    if (turn == Turn::Go && election->role != WatchRole::Active) turn = awaitActive(r, election);
    if (turn != Turn::FilesChanged) return turn;
    if (filesUsable(*r, &fresh)) continue;  // still good: the place is kept
    failureOf([&] { resign(r->config.client, election, deadlineAfter(kReconnectDeadline)); });
    r->told.clear();
    noteRole(ServiceRole::Standby);
    if (waitFor(*r, -1, -1) == Wake::Stop) return Turn::Stop;  // the next version is read above
  }
}

// The watcher directories of the request's scope; without -prefix the files' top-level paths
// (`files`, read well) decide.
std::vector<std::string> watcherDirectoriesOf(const SyncRequest& request, const SyncRun& files) {
  if (request.owned) return watcherDirectories(true, request.scopeRoot, {});
  return watcherDirectories(false, "", wantedPaths(files.wanted));
}

// The first plan and apply of a watcher, then its watch; as syncStore and watchStore.
int applyAndWatch(const Config& config, const SyncRequest& request, SyncRun* run, WatchInputs* inputs,
                  Election* election, bool takeover) {
  *run = SyncRun{};
  int64_t startedNs = monotonicNowNs();
  syncStore(config, request, run);
  if (takeover) noteAppliedHeals(run->plan, run->applied, startedNs);  // the drift it found is healed
  return watchStore(config, request, run, inputs, election);
}

}  // namespace

int keepScope(const Config& config, const SyncRequest& request, SyncRun* run, WatchInputs* inputs) {
  Replica r{config, request, inputs, WatchReport{request.json, request.style.colour, request.style.quiet, request.style.redact}};
  SyncRun files;
  if (!awaitGoodFiles(r, &files)) return 0;
  // A dry run writes nothing, and files that write no key have no place to register: such a
  // watcher neither registers nor waits, once the store answers.
  std::vector<std::string> directories =
      request.dryRun ? std::vector<std::string>{} : watcherDirectoriesOf(request, files);
  files = SyncRun{};
  if (directories.empty()) {
    Turn turn;
    while ((turn = awaitStore(r, [&](Deadline d) { storeRevision(config.client, d); })) == Turn::FilesChanged)
      if (!awaitGoodFiles(r, &files)) return 0;
    if (turn == Turn::Stop) return 0;
    noteRole(ServiceRole::Active);
    return applyAndWatch(config, request, run, inputs, nullptr, false);
  }
  Election election{directories, thisWatcher(request.files)};
  r.election = &election;
  for (bool waited = false;; waited = true) {
    if (becomeActive(&r, &election) == Turn::Stop) return 0;
    waited |= !r.told.empty();
    r.told.clear();
    noteRole(ServiceRole::Active);
    if (waited) say(activeLine(r.report, logTimestamp()), IfUnwritten::Drop);
    int status = applyAndWatch(config, request, run, inputs, &election, waited);
    if (status != kDemoted) {
      failureOf([&] { resign(config.client, &election, deadlineAfter(kReconnectDeadline)); });
      return status;
    }
    stepDown(&election);
    noteRole(ServiceRole::Standby);
  }
}
