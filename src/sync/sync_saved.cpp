#include "sync_saved.h"

#include <algorithm>

#include "election.h"
#include "error.h"
#include "file_io.h"
#include "retry.h"
#include "say.h"
#include "saved_plan.h"
#include "scope_lock.h"

namespace {

// The top-level paths of the keys a plan writes.
std::vector<std::string_view> changedPaths(const Plan& plan) {
  std::vector<std::string_view> paths;
  for (const Change& change : plan.changes)
    if (change.kind != ChangeKind::Keep) paths.push_back(topLevelPath(change.key));
  return paths;
}

// Reads every key the saved plan writes at one revision and refuses the plan when the store is
// another cluster than the one it was read from, or when any of its keys moved since the plan read
// it, unless every key already holds what the plan writes (run->alreadyApplied is set then).
// Returns the revision read.
int64_t checkSavedPlan(const Config& config, SyncRun* run) {
  WantedState keys;
  for (const Change& change : run->plan.changes)
    if (change.kind != ChangeKind::Keep) keys.add(change.key, "");
  SyncRun now;
  now.readHistories = true;  // compared with the ones the plan read
  readStored(config, SyncRequest{}, &now, keys);
  if (uint64_t cluster = clusterIdOf(now); cluster != run->saved.clusterId)
    throw Error("the saved plan was read from cluster " + clusterIdHex(run->saved.clusterId) +
                ", and this store is cluster " + clusterIdHex(cluster) + "; nothing was written");
  std::vector<std::string> moved = movedKeys(run->saved, storedPairs(now));
  if (moved.empty()) return now.revision;
  if (holdsPlannedValues(run->saved, storedPairs(now))) {
    run->alreadyApplied = true;
    return now.revision;
  }
  std::string named;
  for (size_t i = 0; i < moved.size() && i < 20; ++i) named += (i ? ", " : "") + moved[i];
  if (moved.size() > 20) named += ", and " + std::to_string(moved.size() - 20) + " more";
  throw Error("the saved plan is stale: " + counted(moved.size(), "key") + " moved since it was read at revision " +
              std::to_string(run->saved.revision) + " (" + named + "); nothing was written");
}

// After a -prune saved plan was applied (or found applied already): reads its scope again and
// notes in run->changedSincePlan the keys created or changed since the plan read it, besides the
// plan's own writes. The plan deleted what its read found extra; such keys it never saw.
void checkScopeSincePlan(const Config& config, SyncRun* run) {
  std::vector<std::string_view> written;
  for (const Change& change : run->plan.changes)
    if (change.kind != ChangeKind::Keep) written.push_back(change.key);
  std::sort(written.begin(), written.end());
  SyncRequest scope;
  scope.owned = true;
  scope.scopeRoot = run->saved.prefix;
  SyncRun now;
  readStored(config, scope, &now, WantedState{});
  NextStoredPair next = storedPairs(now);
  StoredPair pair;
  while (next(&pair))
    if (pair.modRevision > run->saved.revision && !isReservedKey(pair.key) &&
        !std::binary_search(written.begin(), written.end(), pair.key))
      run->changedSincePlan.push_back(shownKey(pair.key));
  run->scopeChecked = true;
}

// The line that says the scope changed since the plan: its keys named as the stale message names them.
std::string changedScopeLine(const std::vector<std::string>& keys) {
  std::string named;
  for (size_t i = 0; i < keys.size() && i < 20; ++i) named += (i ? ", " : "") + keys[i];
  if (keys.size() > 20) named += ", and " + std::to_string(keys.size() - 20) + " more";
  return "not in sync: " + counted(keys.size(), "key") + " of the scope " + (keys.size() == 1 ? "was" : "were") +
         " created or changed since the plan was read (" + named + "); plan again to see what the files want now\n";
}

// Says on standard error when a watcher keeps the saved plan's scope, as a plan of the files does;
// its directories are read apart, since the plan's own read covers only its keys.
void noteSavedPlanWatchers(const Config& config, const SyncRun& run, bool json) {
  for (const std::string& directory : watcherDirectories(run.saved.owned, scopeRoot(run.saved.prefix), changedPaths(run.plan))) {
    std::vector<int64_t> modRevisions;
    RangeResult listed = storeRangeAt(config.client, directory, prefixRangeEnd(directory), 0,
                                      deadlineAfter(config.timeout), &modRevisions, "reading " + directory);
    size_t pos = 0;
    std::string_view key, value;
    if (nextPair(listed, &pos, &key, &value)) return tell(watcherNote(value), json);
  }
}

}  // namespace

int applySavedPlan(const Config& config, const SyncRequest& request, SyncRun* run) {
  std::string sealKey = planSealKey();
  run->saved = parseSavedPlan(readFile(request.planFile), request.planFile, sealKey);
  // Without a key, only a plan without a seal is read.
  if (request.requireSeal && sealKey.empty())
    throw Error("plan " + request.planFile + " is not sealed, and " + std::string(kSealRequiredBy) +
                " requires a sealed plan: seal plans with KEYLOOM_SYNC_PLAN_KEY and set the same key here; nothing "
                "was written");
  run->plan = planOf(run->saved);
  run->revision = run->saved.revision;
  run->planned = true;
  // The plan's own -redact globs stay in force: the command line may add globs, never take one away.
  PlanStyle style = request.style;
  style.redact = redactionOf(request, *run);
  if (!request.json) say(planLines(run->plan, style) + summaryLine(run->plan), IfUnwritten::Throw);
  if (!run->plan.inSync()) {
    // The lock of the scope the plan was made for.
    SyncRequest scoped = request;
    scoped.owned = run->saved.owned;
    scoped.scopeRoot = run->saved.prefix;
    if (!request.dryRun) takeRunLock(config, scoped, changedPaths(run->plan), run);
    if (run->lock.stopped) return stoppedWaiting(run);
    int64_t checked = checkSavedPlan(config, run);
    noteSavedPlanWatchers(config, *run, request.json);
    if (run->alreadyApplied && !request.json)
      say("already applied: at revision " + std::to_string(checked) +
          " every key holds what the plan writes; nothing was written\n",
          IfUnwritten::Throw);
    if (!run->alreadyApplied && request.dryRun && !request.json)
      say("the plan still applies at revision " + std::to_string(checked) + "\n", IfUnwritten::Throw);
    if (!run->alreadyApplied && !request.dryRun) {
      applyPlan(config, request, run);
      if (!request.json)
        say("applied " + counted(run->applied.changes, "change") + " in " +
            counted(run->applied.transactions, "transaction") + "\n",
            IfUnwritten::Throw);
    }
  }
  releaseRunLock(config, run);
  if (run->saved.prune && !request.dryRun) {
    checkScopeSincePlan(config, run);
    if (!run->changedSincePlan.empty() && !request.json) say(changedScopeLine(run->changedSincePlan), IfUnwritten::Throw);
  }
  if (request.json) reportJson(request, run);
  return request.dryRun && !run->plan.inSync() && !run->alreadyApplied ? 1 : 0;
}
