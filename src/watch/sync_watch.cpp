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
#include "election.h"
#include "error.h"
#include "metrics.h"
#include "retry.h"
#include "say.h"
#include "scope_lock.h"
#include "service_notify.h"
#include "signal_watch.h"
#include "store.h"
#include "sync_apply.h"
#include "watch_report.h"

namespace {

// The pause before the first attempt to reach a lost store again, doubled after each failed one up
// to kMaxBackoffNs.
constexpr int64_t kFirstBackoffNs = 200'000'000;
constexpr int64_t kMaxBackoffNs = 5'000'000'000;
// The longest deadline of one attempt to reach a lost store, so that SIGTERM is seen soon.
constexpr Duration kReconnectDeadline = 1'000'000'000;
// How often the member serving the watch is asked for its revision, which is compared with the
// cluster's: a member that stopped answering or fell behind is left for another one.
constexpr int64_t kProgressIntervalNs = 10'000'000'000;

// Everything the watch keeps between events: the file's wanted state with an index to look keys up
// in, and where the watch of the store stands. The store's pairs are not kept.
struct Watcher {
  const Config& config;
  const SyncRequest& request;
  WatchReport report;
  SyncRun* run;                    // the file in force: run->tree and run->wanted
  std::unique_ptr<SyncRun> reread{};  // the file in force once it was read again; `run` points to it
  std::vector<uint32_t> byKey{};   // pairs of run->wanted ascending by key, only the last of equal keys
  HeldPaths held{};                // run->wanted's entries without a value
  std::vector<KeyRange> ranges{};  // the ranges watched
  int64_t revision = 0;            // the store revision the plan or the watch last saw
  Watch watch{};                   // null while the store is lost or is to be read again
  bool rescanDue = false;          // the store's part is to be read again now
  bool lost = false;               // the store could not be reached; retryAtNs says when to try again
  int64_t backoffNs = 0, retryAtNs = 0;
  int64_t resyncAtNs = 0;          // when the next full read is due (-resync); 0: never
  ContestedKeys contests{};
  int64_t healBackoffNs = 0;       // the pause before the last retry of a heal not written; 0: none pending
  int64_t healRetryAtNs = -1;      // when a heal not written is tried again (the store read again); -1: none
  bool fileChanged = false;        // the next read of the store applies a new version of the file
  bool healing = false;            // a heal is being written: a failure of the step is a failed heal
  int64_t progressDueNs = 0;       // when the watched member is next asked for its revision
  int64_t clusterRevision = 0;     // the cluster's revision at the last ask, 0 before the first
  bool progressAnswered = true;    // the watch handed over something since the last ask
  Election* election = nullptr;    // the watcher's place among the scope's watchers; null for a dry run
  bool keyDeleted = false;         // the watch saw one of the watcher's own keys deleted
};

// The scope the files own, as the plan takes it.
OwnedScope scopeOf(const SyncRequest& request) { return {request.owned, request.scopeRoot}; }

// The files' names for a report line: "a.yml", or "a.yml, b.yml".
std::string filesText(const std::vector<std::string>& files) {
  std::string text;
  for (const std::string& file : files) text += (text.empty() ? "" : ", ") + file;
  return text;
}

// Runs a step that may fail for a reason outside the process (the store unreachable, the file
// malformed) and returns its error text, "" when it succeeded. A long-running run reports such a
// failure and goes on; out of memory and other faults still end the process.
std::string failureOf(const std::function<void()>& step) {
  try {
    step();
    return "";
  } catch (const Error& failure) {
    return failure.what();
  }
}

// Adds the watcher directories outside the scope to the watched ranges, so that the loss of the
// watcher's own key wakes it.
void watchWatcherDirectories(Watcher* w) {
  if (!w->election) return;
  for (const std::string& directory : w->election->directories)
    if (!isOwned(scopeOf(w->request), directory)) w->ranges.push_back({directory, prefixRangeEnd(directory)});
}

// True while this watcher may heal: a dry run, or the active watcher that still holds its place.
bool mayHeal(const Watcher& w) { return !w.election || stillActive(*w.election, w.keyDeleted); }

// Sorts the wanted pairs by key for lookups; of a key the file yields more than once, the last
// value counts, as in the plan.
void indexWanted(Watcher* w) {
  const WantedState& wanted = w->run->wanted;
  w->byKey.resize(wanted.pairs.size());
  for (uint32_t i = 0; i < w->byKey.size(); ++i) w->byKey[i] = i;
  std::stable_sort(w->byKey.begin(), w->byKey.end(),
                   [&](uint32_t a, uint32_t b) { return wanted.key(a) < wanted.key(b); });
  auto lastOfEach = std::unique(w->byKey.rbegin(), w->byKey.rend(),
                                [&](uint32_t a, uint32_t b) { return wanted.key(a) == wanted.key(b); });
  w->byKey.erase(w->byKey.begin(), lastOfEach.base());
  w->byKey.shrink_to_fit();
  w->held = HeldPaths(wanted);
  w->ranges = rangesToWatch(wanted, scopeOf(w->request));
  watchWatcherDirectories(w);
}

// The value the file wants for `key`, or null when the file does not have it.
const std::string_view* wantedValue(const Watcher& w, std::string_view key) {
  const WantedState& wanted = w.run->wanted;
  auto at = std::lower_bound(w.byKey.begin(), w.byKey.end(), key,
                             [&](uint32_t i, std::string_view k) { return wanted.key(i) < k; });
  if (at == w.byKey.end() || wanted.key(*at) != key) return nullptr;
  return &wanted.pairs[*at].value;
}

// "FILE:LINE" of the file's entry for `key`, "" when the file does not have it.
std::string wantedPlace(const Watcher& w, std::string_view key) {
  const WantedState& wanted = w.run->wanted;
  auto at = std::lower_bound(w.byKey.begin(), w.byKey.end(), key,
                             [&](uint32_t i, std::string_view k) { return wanted.key(i) < k; });
  return at == w.byKey.end() || wanted.key(*at) != key ? "" : wanted.place(*at);
}

// True when `key` lies in the scope the files own and no entry without a value holds it.
bool isPrunable(const Watcher& w, std::string_view key) {
  return isOwned(scopeOf(w.request), key) && !w.held.holding(key);
}

// The change that makes the store match the file again after `event`, if the event made them differ.
bool driftOf(const Watcher& w, const WatchEvent& event, Change* change) {
  if (isReservedKey(event.key)) return false;  // the apply locks and watchers of this and other runs
  const std::string_view* wanted = wantedValue(w, event.key);
  if (wanted && event.deleted) {
    *change = {ChangeKind::Add, event.key, *wanted, "", 0};
    return true;
  }
  if (wanted && event.value != *wanted) {
    *change = {ChangeKind::Change, event.key, *wanted, event.value, event.modRevision};
    return true;
  }
  if (!wanted && !event.deleted && w.request.prune && isPrunable(w, event.key)) {
    *change = {ChangeKind::Delete, event.key, "", event.value, event.modRevision};
    return true;
  }
  return false;
}

// Notes a heal that could not be written (`why`) and when it is tried again: after a pause that
// doubles with each heal not written in a row.
void healLater(Watcher* w, const std::string& why) {
  w->healBackoffNs = w->healBackoffNs == 0 ? kFirstBackoffNs : std::min(2 * w->healBackoffNs, kMaxBackoffNs);
  w->healRetryAtNs = monotonicNowNs() + w->healBackoffNs;
  noteHealFailed();
  say(notHealedLine(w->report, logTimestamp(), why, w->healBackoffNs), IfUnwritten::Drop);
}

// Takes the apply lock for a heal. When another run holds it past -lock-timeout (or the store
// refuses the lock), the heal is reported and tried again later. False when the lock is not held:
// not taken, or a stop came while waiting.
bool takeHealLock(Watcher* w) {
  int64_t askedNs = monotonicNowNs();
  std::string error = failureOf([&] { takeRunLock(w->config, w->request, wantedPaths(w->run->wanted), w->run); });
  noteLockWait(monotonicNowNs() - askedNs);
  if (!error.empty()) healLater(w, error);
  return error.empty() && !w->run->lock.stopped;
}

// Counts the heals of `plan` that were written (applied->changes, in plan order) toward contests.
void countWrittenHeals(Watcher* w, const Plan& plan, const ApplyProgress& applied, int64_t nowNs) {
  for (size_t i = 0; i < applied.changes && i < plan.changes.size(); ++i)
    countHeal(&w->contests, plan.changes[i].key, nowNs);
  if (applied.changes > 0) w->healBackoffNs = 0;
}

// The contested verdict on each change of `drift`, in its order (judgeHeal at `nowNs`); the count
// of contested keys is noted for the metrics.
std::vector<HealVerdict> judgeDrift(Watcher* w, const std::vector<Change>& drift, int64_t nowNs) {
  std::vector<HealVerdict> verdicts;
  for (const Change& change : drift) verdicts.push_back(judgeHeal(&w->contests, change.key, nowNs));
  noteContestedKeys(contestedCount(w->contests));
  return verdicts;
}

// Reports the changes of `drift` that are not left alone as contested, each followed by its
// contested line when it just became contested.
void reportDrift(const Watcher& w, const std::string& time, const std::vector<Change>& drift,
                 const std::vector<HealVerdict>& verdicts) {
  std::string lines;
  for (size_t i = 0; i < drift.size(); ++i) {
    if (verdicts[i] == HealVerdict::Contested) continue;
    lines += driftLines(w.report, time, {drift[i]}, w.fileChanged);
    if (verdicts[i] == HealVerdict::NowContested)
      lines += contestedLine(w.report, time, drift[i], wantedPlace(w, drift[i].key),
                             w.contests.keys.at(std::string(drift[i].key)).coolDownNs);
  }
  say(lines, IfUnwritten::Drop);
}

// The plan of the changes of `drift` whose verdict is to heal them now.
Plan healPlan(const std::vector<Change>& drift, const std::vector<HealVerdict>& verdicts) {
  std::vector<Change> healed;
  for (size_t i = 0; i < drift.size(); ++i)
    if (verdicts[i] == HealVerdict::Heal) healed.push_back(drift[i]);
  return planOf(std::move(healed));
}

// The safe defaults of an apply hold for each heal too: when they refuse `plan`, the refusal is
// reported and its deletes are left out, to wait while they are refused.
Plan withoutRefused(const Watcher& w, const std::string& time, Plan plan) {
  std::string why = refusal(w.request, plan, w.run->wanted);
  if (why.empty()) return plan;
  say(refusedLine(w.report, time, why), IfUnwritten::Drop);
  std::erase_if(plan.changes, [](const Change& c) { return c.kind == ChangeKind::Delete; });
  return planOf(std::move(plan.changes));
}

// Writes the heal `plan` under the apply lock the caller took, then lets the lock go; reports what
// was written and counts it toward contests (heals judged at `nowNs`). A guard that does not hold
// means a key changed again since: that is reported and the store's part is read again.
void applyHeal(Watcher* w, const Plan& plan, int64_t nowNs) {
  ApplyProgress applied;
  w->healing = true;
  std::string conflict = applyChanges(w->config, plan, w->revision, w->run->lock.fence, &applied,
                                      w->request.stopRequested);
  releaseRunLock(w->config, w->run);
  w->healing = false;
  countWrittenHeals(w, plan, applied, nowNs);
  if (applied.changes > 0) {
    // A guard that failed stops the heal after the changes before it.
    Plan done = conflict.empty() ? plan
                                 : planOf({plan.changes.begin(),
                                           plan.changes.begin() + std::min(applied.changes, plan.changes.size())});
    noteHealed(done.added, done.changed, done.deleted, nowNs);
    say(healedLine(w->report, logTimestamp(), applied), IfUnwritten::Drop);
  }
  if (!conflict.empty()) {
    say(raceLine(w->report, logTimestamp(), conflict), IfUnwritten::Drop);
    w->watch.reset();
    w->rescanDue = true;
  }
}

// Reports the differences and, unless a dry run, heals them in guarded transactions under the
// apply lock, taken for this heal only (holding it for the whole watch would shut out every other
// apply of the scope), leaving out keys that another writer keeps changing. Throws Error when the
// store cannot be reached or the lock not taken.
void heal(Watcher* w, const std::vector<Change>& drift) {
  if (drift.empty() || !mayHeal(*w)) return;
  noteDrift(drift.size());
  std::string time = logTimestamp();
  if (w->request.dryRun) {
    say(driftLines(w->report, time, drift, w->fileChanged), IfUnwritten::Drop);
    return;
  }
  int64_t now = monotonicNowNs();
  std::vector<HealVerdict> verdicts = judgeDrift(w, drift, now);
  reportDrift(*w, time, drift, verdicts);
  Plan plan = withoutRefused(*w, time, healPlan(drift, verdicts));
  if (plan.changes.empty()) return;
  if (!takeHealLock(w)) return;  // tried again later, or the loop ends the run on the stop
  applyHeal(w, plan, now);
}

// Frees what the last read of the store holds: the watch keeps only the file's state.
void releaseStoreCopy(SyncRun* run) {
  std::vector<RangeResult>().swap(run->ranges);
  std::vector<std::vector<int64_t>>().swap(run->modRevisions);
  run->plan = Plan{};
}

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
// what differs is healed, in case the watch missed a change.
void resyncIfDue(Watcher* w, int64_t nowNs) {
  if (!w->resyncAtNs || nowNs < w->resyncAtNs || w->lost || w->rescanDue) return;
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
  readStored(w->config, w->request, run, run->wanted);
  w->revision = run->revision;
  run->plan = makePlan(run->wanted, storedPairs(*run), scopeOf(w->request), w->request.prune);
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
  std::string error = failureOf([&] {
    readWanted(w->request.files, fresh.get());
    std::vector<StoredPair> none;
    refuseConflicts(makePlan(fresh->wanted, storedPairsOf(none), {}, false), fresh->wanted, w->request.style.redact);
  });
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

// Shortens poll(2)'s `timeout` (-1: none) to end at monotonic time `atNs` (-1: none).
int timeoutUntil(int timeout, int64_t atNs, int64_t nowNs) {
  if (atNs < 0) return timeout;
  int64_t left = std::max<int64_t>(0, atNs - nowNs);
  int ms = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 3'600'000));
  return timeout < 0 ? ms : std::min(timeout, ms);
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
    resyncIfDue(&w, now);
    if (!mayHeal(w)) {
      say(demotedLine(w.report, logTimestamp()), IfUnwritten::Drop);
      return kDemoted;
    }
    if ((w.rescanDue && !w.lost) || (w.lost && now >= w.retryAtNs))
      storeStep(&w, [&] { rescan(&w, stepDeadline(w)); });
  }
}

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

