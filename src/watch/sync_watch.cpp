#include "sync_watch.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "contested_keys.h"
#include "duration.h"
#include "error.h"
#include "heal.h"
#include "metrics.h"
#include "retry.h"
#include "say.h"
#include "service_notify.h"
#include "signal_watch.h"
#include "store.h"
#include "watch_report.h"
#include "watch_state.h"

namespace {

// The files' names for a report line: "a.yml", or "a.yml, b.yml".
std::string filesText(const std::vector<std::string>& files) {
  std::string text;
  for (const std::string& file : files) text += (text.empty() ? "" : ", ") + file;
  return text;
}


// Frees what the last read of the store left: the plan and what it copied of the store.
void releaseStoreCopy(SyncRun* run) { run->plan = Plan{}; }

// The watched ranges as the store's watch takes them.
std::vector<std::pair<std::string, std::string>> watchRanges(const std::vector<KeyRange>& ranges) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const KeyRange& range : ranges) out.emplace_back(range.begin, range.end);
  return out;
}

// Sets when the next full read is due: -resync after the last one, none when it is off.
void scheduleResync(Watcher* w) {
  w->resyncAtNs = w->request.resync > 0 ? monotonicNowNs() + w->request.resync : 0;
}

// Starts the watch of every range from the revision after w->revision.
void startWatch(Watcher* w, Deadline deadline) {
  w->watch = storeWatch(w->config.client, watchRanges(w->ranges), w->revision + 1, deadline);
  w->progressDueNs = monotonicNowNs() + kProgressIntervalNs;
  w->clusterRevision = 0;
  w->progressAnswered = true;
  say(watchingLine(w->report, logTimestamp(), w->ranges.size(), w->revision + 1), IfUnwritten::Drop);
  scheduleResync(w);
}

// When the full read is due, asks for it: the store's part is read again at a fresh revision and
// what differs is healed, in case the watch missed a change. The files' places are compared with
// those watched too, in case inotify missed one: the files are read again when they moved.
void resyncIfDue(Watcher* w, FileWatch* files, int64_t nowNs) {
  if (!w->resyncAtNs || nowNs < w->resyncAtNs || w->lost || w->rescanDue) return;
  if (placesMoved(*files)) noteFileChange(files, nowNs - kFileSettleNs);
  say(resyncLine(w->report, logTimestamp()), IfUnwritten::Drop);
  w->resyncAtNs = 0;
  w->watch.reset();
  w->rescanDue = true;
}

// Reads the store's part again at a fresh revision, heals what differs from the file, and watches
// from that revision on. Throws Error when the store cannot be reached.
void rescan(Watcher* w, Deadline deadline) {
  w->watch.reset();
  SyncRun* run = w->run;
  releaseStoreCopy(run);
  run->revision = 0;
  planFromStore(w->config, w->request, run);
  w->revision = run->revision;
  std::vector<Change> drift;
  for (const Change& change : run->plan.changes)
    if (change.kind != ChangeKind::Keep) drift.push_back(change);
  w->rescanDue = false;
  heal(w, drift);
  w->fileChanged = false;
  releaseStoreCopy(run);
  if (!w->rescanDue) startWatch(w, deadline);
}

// Lets go of an apply lock that a failed heal left held: no later transaction is fenced by it, its
// renewals stop and the store lets its lease expire.
void dropLock(Watcher* w) {
  if (!w->run->lock.lease) return;
  w->run->lock = HeldLock{};
}

// Notes that the store could not be reached (`error`): reported once per outage, then attempts
// to read it again with a growing pause between them.
void storeLost(Watcher* w, const std::string& error) {
  w->watch.reset();
  dropLock(w);
  if (w->healing) noteHealFailed();
  w->healing = false;
  noteStoreDown(error);
  if (!w->lost) {
    say(storeLostLine(w->report, logTimestamp(), error), IfUnwritten::Drop);
    w->lost = true;
    w->backoffNs = kFirstBackoffNs;
  } else {
    w->backoffNs = std::min(2 * w->backoffNs, kMaxBackoffNs);
  }
  w->retryAtNs = monotonicNowNs() + w->backoffNs;
}

// The text of a watch that ended.
std::string endText(const WatchUpdate& update) {
  if (update.compacted)
    return "the store compacted the watched revisions up to " + std::to_string(update.compactRevision);
  return update.error.empty() ? "the watch ended" : update.error;
}

// Looks at the events waiting: the last event of each key tells how the key stands, and those that
// leave it other than the file says are healed. Throws Error when the watch ended: the store is
// lost until it is read again.
void takeEvents(Watcher* w) {
  std::vector<WatchUpdate> updates = takeWatchUpdates(w->watch);
  std::unordered_map<std::string_view, const WatchEvent*> last;
  std::vector<std::string_view> order;  // the keys in the order of their first event
  if (!updates.empty()) w->progressAnswered = true;
  for (const WatchUpdate& update : updates) {
    if (update.ended) throw Error(endText(update));
    w->revision = std::max(w->revision, update.revision);
    for (const WatchEvent& event : update.events) {
      if (event.deleted && w->election && isOwnWatcherKey(*w->election, event.key)) w->keyDeleted = true;
      auto [at, added] = last.try_emplace(event.key, &event);
      if (added)
        order.push_back(event.key);
      else
        at->second = &event;
    }
  }
  std::vector<Change> drift;
  for (std::string_view key : order) {
    Change change;
    if (driftOf(*w, *last[key], &change)) drift.push_back(change);
  }
  heal(w, drift);
}

// Checks that the member serving the watch keeps up: it answered the last ask, and by now it has
// reached the revision the cluster had then. Then asks again, reading the cluster's revision first.
// Throws Error when the member does not keep up: the watch is started again, on another member.
void checkProgress(Watcher* w, Deadline deadline) {
  if (!w->progressAnswered)
    throw Error("the watched member did not answer a progress request within " + formatDuration(kProgressIntervalNs));
  if (w->revision < w->clusterRevision)
    throw Error("the watched member is at revision " + std::to_string(w->revision) + ", behind revision " +
                std::to_string(w->clusterRevision) + " that the cluster had " + formatDuration(kProgressIntervalNs) +
                " ago");
  w->clusterRevision = storeRevision(w->config.client, deadline);
  w->progressAnswered = !requestWatchProgress(w->watch);  // a stream that is gone brings its end instead
  w->progressDueNs = monotonicNowNs() + kProgressIntervalNs;
}

// Reads the bootstrap file again; when it reads well, it is in force from now on and the store's
// part is read again for its plan. A file that cannot be read or is malformed changes nothing.
void readFileAgain(Watcher* w) {
  say(fileReadLine(w->report, logTimestamp(), filesText(w->request.files)), IfUnwritten::Drop);
  // The wanted values view into the trees' texts, so the new state stays where it was read. Files
  // that disagree on a key are as malformed as a file that cannot be read.
  auto fresh = std::make_unique<SyncRun>();
  std::string error = readUsableFiles(w->request, fresh.get());
  if (!error.empty()) {
    noteFileError(error);
    say(fileProblemLine(w->report, logTimestamp(), error), IfUnwritten::Drop);
    return;
  }
  noteFilesGood();
  *w->run = SyncRun{};
  w->reread = std::move(fresh);
  w->run = w->reread.get();
  indexWanted(w);
  forgetContests(&w->contests);
  noteContestedKeys(0);
  w->watch.reset();
  w->rescanDue = true;
  w->fileChanged = true;
}

// The deadline of a step that reaches the store: the run's, or a short one while the store is lost.
Deadline stepDeadline(const Watcher& w) {
  return deadlineAfter(w.lost ? std::min(w.config.timeout, kReconnectDeadline) : w.config.timeout);
}

// Runs one step against the store; a failure makes the store lost, a success while it was lost
// ends the outage.
void storeStep(Watcher* w, const std::function<void()>& step) {
  std::string error = failureOf(step);
  if (!error.empty()) {
    storeLost(w, error);
    return;
  }
  w->lost = false;
  noteStoreUp();
  if (!w->rescanDue && !w->request.dryRun) noteReconciled();
}

// poll(2)'s timeout: none while nothing waits, otherwise until the file settled, the next attempt
// to reach the store, the next progress check of the watch or full read (-resync), the retry of a
// heal not written, the end of a contested key's cool-down, or the watchdog's next message.
int pollTimeoutMs(const Watcher& w, const FileWatch& files, int64_t nowNs) {
  int timeout = settleTimeoutMs(files, nowNs);
  if (w.rescanDue && !w.lost) return 0;
  if (w.lost)
    timeout = timeoutUntil(timeout, w.retryAtNs, nowNs);
  else if (w.watch)
    timeout = timeoutUntil(timeout, w.progressDueNs, nowNs);
  if (!w.lost && w.resyncAtNs) timeout = timeoutUntil(timeout, w.resyncAtNs, nowNs);
  timeout = timeoutUntil(timeout, w.healRetryAtNs, nowNs);
  timeout = timeoutUntil(timeout, nextRetryNs(w.contests), nowNs);
  return watchdogTimeoutMs(timeout, nowNs);
}

// Heals the contested keys whose cool-down ended, and the heal not written, when their time came:
// the store's part is read again, and what differs is healed.
void retryDueHeals(Watcher* w, int64_t nowNs) {
  if (w->healRetryAtNs >= 0 && nowNs >= w->healRetryAtNs) {
    w->healRetryAtNs = -1;
    w->rescanDue = true;
  }
  int64_t next = nextRetryNs(w->contests);
  if (next < 0 || nowNs < next) return;
  std::string lines;
  for (const ContestRetry& retry : takeDueRetries(&w->contests, nowNs))
    lines += contestRetryLine(w->report, logTimestamp(), retry.key, retry.coolDownNs);
  noteContestedKeys(contestedCount(w->contests));
  say(lines, IfUnwritten::Drop);
  w->rescanDue = true;
}

// The first cool-down of a contested key: KEYLOOM_SYNC_FIRST_COOL_DOWN (a duration, for tests that
// cannot wait a minute), otherwise kFirstCoolDownNs.
int64_t firstCoolDown() {
  Duration d = 0;
  const char* text = std::getenv("KEYLOOM_SYNC_FIRST_COOL_DOWN");
  return text && parseDuration(text, &d) && d > 0 ? d : kFirstCoolDownNs;
}

}  // namespace

WatchInputs watchInputs(const std::vector<std::string>& files) {
  WatchInputs inputs;
  inputs.signals = watchSignals();
  inputs.files = watchFiles(files);
  return inputs;
}

int watchStore(const Config& config, const SyncRequest& request, SyncRun* run, WatchInputs* inputs,
               Election* election) {
  Watcher w{config, request, WatchReport{request.json, request.style.colour, request.style.quiet, request.style.redact}, run};
  w.election = election;
  // A signal that stopped the first apply ends the run before any watch starts.
  if (run->applied.stopped) {
    SignalRequests signals = takeSignals(inputs->signals);
    noteStopping();
    notifyStopping();
    say(stoppedLine(w.report, logTimestamp(), signals.stop ? signals.stopName : "SIGTERM"), IfUnwritten::Drop);
    return 0;
  }
  noteFirstApplyDone();
  if (!request.dryRun) noteReconciled();
  notifyReady();
  indexWanted(&w);
  w.contests.firstCoolDownNs = firstCoolDown();
  releaseStoreCopy(run);
  w.revision = run->revision;
  storeStep(&w, [&] { startWatch(&w, stepDeadline(w)); });
  for (;;) {
    pollfd ready[3] = {{inputs->signals.number, POLLIN, 0},
                       {inputs->files.inotify.number, POLLIN, 0},
                       {w.watch ? watchDescriptor(w.watch) : -1, POLLIN, 0}};
    noteLoopWaiting();
    int got = ::poll(ready, 3, pollTimeoutMs(w, inputs->files, monotonicNowNs()));
    if (got < 0 && errno != EINTR) throw Error("poll: " + systemReason(errno));
    int64_t now = monotonicNowNs();
    noteLoopBusy(now);
    SignalRequests signals = takeSignals(inputs->signals);
    if (signals.stop) {
      noteStopping();
      notifyStopping();
      say(stoppedLine(w.report, logTimestamp(), signals.stopName), IfUnwritten::Drop);
      return 0;
    }
    tendWatchdog(now);
    if (ready[1].revents) takeFileNotices(&inputs->files, now);
    if (signals.reread) noteFileChange(&inputs->files, now - kFileSettleNs);
    if (takeSettledChange(&inputs->files, now)) readFileAgain(&w);
    if (w.watch && ready[2].revents) storeStep(&w, [&] { takeEvents(&w); });
    retryDueHeals(&w, now);
    if (w.watch && !w.lost && now >= w.progressDueNs) storeStep(&w, [&] { checkProgress(&w, stepDeadline(w)); });
    resyncIfDue(&w, &inputs->files, now);
    if (!mayHeal(w)) {
      say(demotedLine(w.report, logTimestamp()), IfUnwritten::Drop);
      return kDemoted;
    }
    if ((w.rescanDue && !w.lost) || (w.lost && now >= w.retryAtNs))
      storeStep(&w, [&] { rescan(&w, stepDeadline(w)); });
  }
}
