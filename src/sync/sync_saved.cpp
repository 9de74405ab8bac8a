#include "sync_saved.h"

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
  run->saved = parseSavedPlan(readFile(request.planFile), request.planFile, planSealKey());
  run->plan = planOf(run->saved);
  run->revision = run->saved.revision;
  run->planned = true;
  if (!request.json) say(planLines(run->plan, request.style) + summaryLine(run->plan), IfUnwritten::Throw);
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
  if (request.json)
    say(planJson(run->plan, run->revision, runOutcome(request, *run, ""), request.style.redact), IfUnwritten::Throw);
  return request.dryRun && !run->plan.inSync() && !run->alreadyApplied ? 1 : 0;
}
