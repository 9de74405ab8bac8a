#include "sync.h"

#include <unistd.h>

#include <algorithm>

#include "document_walk.h"
#include "error.h"
#include "file_io.h"
#include "provision.h"

// The walk runs twice, first to count, so that the keys and pairs take their room once instead of
// growing into twice what they need.
void readWanted(const std::string& file, SyncRun* run) {
  run->tree = readBootstrapFile(file);
  size_t pairs = 0, keyBytes = 0;
  walkPairs(run->tree, 0, "", [&](const std::string& key, std::string_view) {
    ++pairs;
    keyBytes += key.size();
  });
  run->wanted.pairs.reserve(pairs);
  run->wanted.keyBytes.reserve(keyBytes);
  walkPairs(run->tree, 0, "", [&](const std::string& key, std::string_view value) { run->wanted.add(key, value); });
  std::vector<YamlNode>().swap(run->tree.nodes);
}

void readStored(const Config& config, const SyncRequest& request, SyncRun* run, const WantedState& wanted) {
  for (const KeyRange& range : rangesToRead(wanted, request.owned)) {
    std::vector<int64_t>& modRevisions = run->modRevisions.emplace_back();
    RangeResult& result = run->ranges.emplace_back(
        storeRangeAt(config.client, range.begin, range.end, run->revision, deadlineAfter(config.timeout), &modRevisions));
    if (run->revision == 0) run->revision = result.revision;
  }
}

// The ranges are sorted and disjoint, so their pairs one after another are in key order.
NextStoredPair storedPairs(const SyncRun& run) {
  size_t range = 0, pos = 0, index = 0;
  return [&run, range, pos, index](StoredPair* pair) mutable {
    for (; range < run.ranges.size(); ++range, pos = 0, index = 0) {
      if (nextPair(run.ranges[range], &pos, &pair->key, &pair->value)) {
        pair->modRevision = run.modRevisions[range][index++];
        return true;
      }
    }
    return false;
  };
}

namespace {

// The write that a change of the plan makes, guarded by the revision the plan read.
GuardedWrite writeOf(const Change& change) {
  return {change.key, change.value, change.kind == ChangeKind::Delete, change.modRevision};
}

// True when the key is now as the write would leave it, such as after an earlier attempt of the
// same transaction that was applied although its answer was lost.
bool alreadyWritten(const GuardedWrite& write, const TxnOutcome::KeyState& now) {
  return write.remove ? !now.present : now.present && now.value == write.value;
}

// "1 change", "2 changes": a count and its noun.
std::string counted(size_t n, const std::string& noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

// The failure of a transaction whose guard did not hold: names the first key that someone else
// changed, created or deleted since the plan read it, and how much of the plan was applied.
std::string conflict(const std::vector<GuardedWrite>& writes, const TxnOutcome& outcome, const Plan& plan,
                     int64_t revision, const ApplyProgress& applied) {
  size_t i = 0;
  while (i + 1 < writes.size() && outcome.now[i].modRevision == writes[i].expectedModRevision) ++i;
  const char* what = writes[i].expectedModRevision == 0 ? "was created"
                     : !outcome.now[i].present         ? "was deleted"
                                                       : "was changed";
  return shownKey(writes[i].key) + " " + what + " in the store after the plan read it at revision " +
         std::to_string(revision) + "; " + std::to_string(applied.changes) + " of " + counted(plan.writes(), "change") +
         " applied in " + counted(applied.transactions, "transaction") + ", the rest not";
}

// Writes one batch in as many transactions as the store takes: a transaction refused for its size
// is split in halves, down to single writes, whose refusal is the run's failure. Returns "", or the
// conflict of a transaction whose guard did not hold (it and the rest of the batch unwritten).
std::string applyBatch(const Config& config, const std::vector<GuardedWrite>& writes, const Plan& plan,
                       int64_t revision, ApplyProgress* applied, size_t* writesPerTxn) {
  for (size_t start = 0; start < writes.size();) {
    size_t count = std::min(*writesPerTxn, writes.size() - start);
    std::vector<GuardedWrite> txn(writes.begin() + start, writes.begin() + start + count);
    TxnOutcome outcome = storeGuardedTxn(config.client, txn, deadlineAfter(config.timeout));
    if (outcome.result == TxnOutcome::Result::TooLarge) {
      if (count == 1) throw Error(outcome.refusal);
      *writesPerTxn = count / 2;
      continue;
    }
    if (outcome.result == TxnOutcome::Result::Guarded) {
      for (size_t i = 0; i < txn.size(); ++i)
        if (!alreadyWritten(txn[i], outcome.now[i])) return conflict(txn, outcome, plan, revision, *applied);
    }
    ++applied->transactions;
    applied->changes += count;
    start += count;
  }
  return "";
}

}  // namespace

std::string applyChanges(const Config& config, const Plan& plan, int64_t revision, bool fenced,
                         ApplyProgress* applied) {
  size_t writesPerTxn = kMaxWritesPerTxn - (fenced ? 1 : 0);
  std::vector<GuardedWrite> batch;
  size_t batchBytes = 0;
  for (const Change& change : plan.changes) {
    if (change.kind == ChangeKind::Keep) continue;
    size_t bytes = change.key.size() + change.value.size();
    if (!batch.empty() && (batch.size() == writesPerTxn || batchBytes + bytes > kMaxTxnBytes)) {
      std::string conflictText = applyBatch(config, batch, plan, revision, applied, &writesPerTxn);
      if (!conflictText.empty()) return conflictText;
      batch.clear();
      batchBytes = 0;
    }
    batch.push_back(writeOf(change));
    batchBytes += bytes;
  }
  return batch.empty() ? "" : applyBatch(config, batch, plan, revision, applied, &writesPerTxn);
}

namespace {

// Writes text to standard output at once; a failure to write it is ignored, as for progress lines.
void say(const std::string& text) { writeFully(STDOUT_FILENO, text); }

// The top-level paths of the keys a plan writes.
std::vector<std::string_view> changedPaths(const Plan& plan) {
  std::vector<std::string_view> paths;
  for (const Change& change : plan.changes)
    if (change.kind != ChangeKind::Keep) paths.push_back(topLevelPath(change.key));
  return paths;
}

// A file may not write the keys of a lock.
void refuseLockKeys(const WantedState& wanted) {
  for (size_t i = 0; i < wanted.pairs.size(); ++i)
    if (isLockKey(wanted.key(i)))
      throw Error("the file writes " + shownKey(wanted.key(i)) + ", which lies in a lock directory (" +
                  std::string(kLockSegment) + "): keyloom-sync keeps its apply locks there");
}

// Reads every key the saved plan writes at one revision and refuses the plan when any of them
// moved since the plan read it. Returns the revision read.
int64_t refuseMovedKeys(const Config& config, SyncRun* run) {
  WantedState keys;
  for (const Change& change : run->plan.changes)
    if (change.kind != ChangeKind::Keep) keys.add(change.key, "");
  SyncRun now;
  readStored(config, SyncRequest{}, &now, keys);
  std::vector<std::string> moved = movedKeys(run->saved, storedPairs(now));
  if (moved.empty()) return now.revision;
  std::string named;
  for (size_t i = 0; i < moved.size() && i < 20; ++i) named += (i ? ", " : "") + moved[i];
  if (moved.size() > 20) named += ", and " + std::to_string(moved.size() - 20) + " more";
  throw Error("the saved plan is stale: " + counted(moved.size(), "key") + " moved since it was read at revision " +
              std::to_string(run->saved.revision) + " (" + named + "); nothing was written");
}

// The -plan run: the saved plan shown, then, unless it is a dry run, applied under the lock when
// none of its keys moved.
int applySavedPlan(const Config& config, const SyncRequest& request, SyncRun* run) {
  run->saved = parseSavedPlan(readFile(request.planFile), request.planFile);
  run->plan = planOf(run->saved);
  run->revision = run->saved.revision;
  run->planned = true;
  if (!request.json) say(planLines(run->plan, request.colour) + summaryLine(run->plan));
  if (!run->plan.inSync()) {
    if (!request.dryRun) takeRunLock(config, request, changedPaths(run->plan), run);
    int64_t checked = refuseMovedKeys(config, run);
    if (request.dryRun && !request.json) say("the plan still applies at revision " + std::to_string(checked) + "\n");
    if (!request.dryRun) {
        std::string conflictText = applyChanges(config, run->plan, run->revision, run->lock.lease != nullptr, &run->applied);
      if (!conflictText.empty()) throw Error(conflictText + "; run keyloom-sync again to see the new plan");
      if (!request.json)
        say("applied " + counted(run->applied.changes, "change") + " in " +
            counted(run->applied.transactions, "transaction") + "\n");
    }
  }
  releaseRunLock(config, run);
  if (request.json) say(planJson(run->plan, run->revision, RunOutcome{request.dryRun, run->applied, ""}));
  return request.dryRun && !run->plan.inSync() ? 1 : 0;
}

}  // namespace

std::vector<std::string_view> wantedPaths(const WantedState& wanted) {
  std::vector<std::string_view> paths;
  for (size_t i = 0; i < wanted.pairs.size(); ++i) {
    std::string_view path = topLevelPath(wanted.key(i));
    if (paths.empty() || paths.back() != path) paths.push_back(path);
  }
  return paths;
}

// A wait for another holder is said on standard error, where it does not mix with the plan.
void takeRunLock(const Config& config, const SyncRequest& request, const std::vector<std::string_view>& paths,
                 SyncRun* run) {
  LockRequest lock{lockDirectories(request.lockPath, request.owned.owned, request.owned.prefix, paths), thisHolder(),
                   kLockTtl, request.lockTimeout, config.timeout};
  if (lock.directories.empty()) return;
  bool waited = false;
  run->lock = takeLock(config.client, lock, [&](const std::string& directory, const std::string& holder) {
    waited = true;
    writeFully(STDERR_FILENO, "waiting for the lock " + shownKey(directory) + ", held by " + holder + ", up to " +
                                  formatDuration(request.lockTimeout) + "\n");
  });
  if (waited)
    writeFully(STDERR_FILENO, "took the lock after waiting " + formatDuration(run->lock.waited / 1'000'000 * 1'000'000) +
                                  "; the store is read now\n");
}

void releaseRunLock(const Config& config, SyncRun* run) { releaseLock(config.client, &run->lock, config.timeout); }

std::string appliedBeforeFailure(const SyncRun& run) {
  return std::to_string(run.applied.changes) + " of " + counted(run.plan.writes(), "change") + " were applied, in " +
         counted(run.applied.transactions, "transaction") + "; each transaction is all or nothing\n";
}

int syncStore(const Config& config, const SyncRequest& request, SyncRun* run) {
  if (!request.planFile.empty()) return applySavedPlan(config, request, run);
  readWanted(request.file, run);
  refuseLockKeys(run->wanted);
  if (!request.dryRun) takeRunLock(config, request, wantedPaths(run->wanted), run);
  readStored(config, request, run, run->wanted);
  run->plan = makePlan(run->wanted, storedPairs(*run), request.owned, request.prune);
  run->planned = true;
  if (!request.out.empty())
    writePlanFile(request.out, savedPlanText(run->plan, request.owned, request.prune, run->revision));
  if (!request.json) say(planLines(run->plan, request.colour) + summaryLine(run->plan));
  if (!request.dryRun && !run->plan.inSync()) {
    std::string conflictText = applyChanges(config, run->plan, run->revision, run->lock.lease != nullptr, &run->applied);
    if (!conflictText.empty()) throw Error(conflictText + "; run keyloom-sync again to see the new plan");
    if (!request.json)
      say("applied " + counted(run->applied.changes, "change") + " in " +
          counted(run->applied.transactions, "transaction") + "\n");
  }
  releaseRunLock(config, run);
  if (request.json) say(planJson(run->plan, run->revision, RunOutcome{request.dryRun, run->applied, ""}));
  return request.dryRun && !run->plan.inSync() ? 1 : 0;
}

