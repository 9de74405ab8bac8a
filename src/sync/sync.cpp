#include "sync.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "document_walk.h"
#include "election.h"
#include "error.h"
#include "file_io.h"
#include "json.h"
#include "provision.h"
#include "retry.h"
#include "redact.h"
#include "saved_plan.h"
#include "scope_lock.h"

namespace {

// One bootstrap file's tree, read as provisioning reads it; "-" is standard input. With several
// files, a malformed one is named in the error.
YamlTree readOneFile(const std::string& name, bool several) {
  try {
    return name == "-" ? readYaml(readStandardInput()) : readBootstrapFile(name);
  } catch (const Error& failure) {
    std::string text = failure.what();
    if (!several || !text.starts_with("yaml: ")) throw;
    throw Error((name == "-" ? std::string("standard input") : name) + ": " + text);
  }
}

// The warning for a key a file names without a value, which is then never pruned.
std::string unwrittenWarning(const WantedState::Unwritten& entry) {
  return "warning: " + entry.place + ": " + shownKey(entry.key) + " gets no value: " +
         entry.why + "; it and the keys below it are never pruned";
}

// A file may not write the keys of a lock or of a watcher.
void refuseLockKeys(const WantedState& wanted) {
  for (size_t i = 0; i < wanted.pairs.size(); ++i) {
    if (isLockKey(wanted.key(i)))
      throw Error("the file writes " + shownKey(wanted.key(i)) + ", which lies in a lock directory (" +
                  std::string(kLockSegment) + "): keyloom-sync keeps its apply locks there");
    if (isReservedKey(wanted.key(i)))
      throw Error("the file writes " + shownKey(wanted.key(i)) + ", which lies in a watcher directory (" +
                  std::string(kWatcherSegment) + "): keyloom-sync -watch registers itself there");
  }
}

// A key range as a report names it.
std::string rangeText(const KeyRange& range) {
  if (range.begin.empty() && range.end.empty()) return "every key";
  if (range.end == range.begin + '\0') return shownKey(range.begin);
  if (!range.begin.empty() && range.end == prefixRangeEnd(range.begin)) return "the keys under " + shownKey(range.begin);
  return "the keys from " + shownKey(range.begin) + " to " + (range.end.empty() ? "the end" : shownKey(range.end));
}

}  // namespace

// The walk runs twice, first to count, so that the keys and pairs take their room once instead of
// growing into twice what they need.
void readWanted(const std::vector<std::string>& files, SyncRun* run) {
  run->wanted.files = files;
  for (const std::string& name : files) run->trees.push_back(readOneFile(name, files.size() > 1));
  size_t pairs = 0, keyBytes = 0;
  for (const YamlTree& tree : run->trees)
    walkPairs(tree, 0, "", [&](const std::string& key, std::string_view) {
      ++pairs;
      keyBytes += key.size();
    });
  run->wanted.pairs.reserve(pairs);
  run->wanted.keyBytes.reserve(keyBytes);
  for (uint32_t file = 0; file < run->trees.size(); ++file) {
    walkEntries(run->trees[file], 0, "", [&](const WalkEntry& e) {
      if (e.unwritten)
        run->wanted.unwritten.push_back({e.key, run->wanted.place(file, e.line), e.unwritten});
      else
        run->wanted.add(e.key, e.value, file, e.line);
    });
    std::vector<YamlNode>().swap(run->trees[file].nodes);
  }
  for (const WantedState::Unwritten& entry : run->wanted.unwritten)
    run->warnings.push_back(unwrittenWarning(entry));
  refuseLockKeys(run->wanted);
}

// The first request's revision is handed to the others.
void readStored(const Config& config, const SyncRequest& request, SyncRun* run, const WantedState& wanted) {
  for (const KeyRange& range : rangesToRead(wanted, {request.owned, request.scopeRoot})) {
    std::vector<int64_t>& modRevisions = run->modRevisions.emplace_back();
    RangeResult& result = run->ranges.emplace_back(storeRangeAt(config.client, range.begin, range.end, run->revision,
                                                                deadlineAfter(config.timeout), &modRevisions,
                                                                "reading " + rangeText(range)));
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

void refuseConflicts(const Plan& plan, const WantedState& wanted, const std::vector<std::string>& redact) {
  if (!plan.conflict) return;
  FileConflict conflict = *plan.conflict;
  const WantedState::Pair &a = wanted.pairs[conflict.first], &b = wanted.pairs[conflict.second];
  bool hidden = isRedacted(redact, wanted.key(conflict.first));
  auto shown = [&](std::string_view value) { return hidden ? redactedValue(value) : shownValue(value); };
  throw Error(shownKey(wanted.key(conflict.first)) + " has two values: " + shown(a.value) + " at " +
              wanted.place(conflict.first) + " and " + shown(b.value) + " at " + wanted.place(conflict.second));
}

namespace {

// "1 change", "2 changes": a count and its noun.
std::string counted(size_t n, const std::string& noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

}  // namespace

std::string refusal(const SyncRequest& request, const Plan& plan, const WantedState& wanted) {
  if (plan.deleted > 0 && wanted.pairs.empty() && !request.allowEmpty)
    return "the plan deletes " + counted(plan.deleted, "key") +
           " while the files write none (give -allow-empty to apply such a plan)";
  if (request.maxDeletes >= 0 && plan.deleted > static_cast<size_t>(request.maxDeletes))
    return "the plan deletes " + counted(plan.deleted, "key") + ", more than -max-deletes " +
           std::to_string(request.maxDeletes) + " allows";
  return "";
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

// True when the key still has the revision the plan read: nobody, the run included, wrote it since.
bool untouched(const GuardedWrite& write, const TxnOutcome::KeyState& now) {
  return write.expectedModRevision == (now.present ? now.modRevision : 0);
}

// What a transaction's keys show about it, when its answer did not say: how many are now as
// planned, and the first key another writer changed since the plan read it (-1: none).
struct Settlement {
  size_t asPlanned = 0;
  ptrdiff_t changedByOther = -1;
  bool allUntouched = true;  // no key was written since the plan read it: the transaction was not applied
};

Settlement settle(const std::vector<GuardedWrite>& writes, const std::vector<TxnOutcome::KeyState>& now) {
  Settlement s;
  ptrdiff_t writtenByOther = -1;  // a key another writer set to the planned value
  bool anyUntouched = false;
  for (size_t i = 0; i < writes.size(); ++i) {
    bool same = untouched(writes[i], now[i]);
    anyUntouched |= same;
    s.allUntouched &= same;
    if (alreadyWritten(writes[i], now[i])) {
      ++s.asPlanned;
      if (writtenByOther < 0) writtenByOther = static_cast<ptrdiff_t>(i);
    } else if (!same && s.changedByOther < 0) {
      s.changedByOther = static_cast<ptrdiff_t>(i);
    }
  }
  // A transaction is all or nothing: with a key left as the plan read it, it was not applied, and
  // the keys found as planned were written so by someone else, which is what made its guard fail.
  if (s.changedByOther < 0 && anyUntouched && s.asPlanned > 0) s.changedByOther = writtenByOther;
  return s;
}

// What stopped a transaction whose key another writer changed since the plan read it at `revision`.
std::string conflict(const GuardedWrite& write, const TxnOutcome::KeyState& now, int64_t revision) {
  const char* what = write.expectedModRevision == 0 ? "was created"
                     : !now.present                 ? "was deleted"
                                                    : "was changed";
  return shownKey(write.key) + " " + what + " in the store by another writer after the plan read it at revision " +
         std::to_string(revision);
}

// The text of a single write that the store refuses for its size.
Error tooLargeWrite(const GuardedWrite& write, const std::string& refusal) {
  return Error(shownKey(write.key) + ": the write of " + counted(guardedWriteBytes(write), "byte") +
               " is more than the store takes in one request (" + refusal + ")");
}

// A transaction's keys as a report names them: the key, or the first and last in byte order.
std::string writesText(const std::vector<GuardedWrite>& writes) {
  if (writes.size() == 1) return "writing " + shownKey(writes.front().key);
  auto [low, high] = std::minmax_element(writes.begin(), writes.end(),
                                         [](const GuardedWrite& a, const GuardedWrite& b) { return a.key < b.key; });
  return "writing " + std::to_string(writes.size()) + " keys from " + shownKey(low->key) + " to " + shownKey(high->key);
}

// How often a transaction whose answer was lost, and which was found not applied, is sent again.
constexpr int kResends = 3;

// Writes one batch in as many transactions as the store takes: a transaction refused for its size
// is split in halves, down to single writes, whose refusal is the run's failure. A transaction
// whose answer was lost is settled by reading its keys: sent again when it was not applied,
// counted when it was. Returns "", or the conflict when another writer came between.
std::string applyBatch(const Config& config, const std::vector<GuardedWrite>& writes, const WriteFence& fence,
                       int64_t revision, ApplyProgress* applied, size_t* writesPerTxn) {
  int resends = 0;
  for (size_t start = 0; start < writes.size();) {
    size_t count = std::min(*writesPerTxn, writes.size() - start);
    std::vector<GuardedWrite> txn(writes.begin() + start, writes.begin() + start + count);
    TxnOutcome outcome = storeGuardedTxn(config.client, txn, fence, deadlineAfter(config.timeout), writesText(txn));
    if (outcome.result == TxnOutcome::Result::TooLarge) {
      if (count == 1) throw tooLargeWrite(txn.front(), outcome.refusal);
      *writesPerTxn = count / 2;
      continue;
    }
    if (outcome.result == TxnOutcome::Result::Unanswered) {
      std::vector<std::string_view> keys;
      for (const GuardedWrite& w : txn) keys.push_back(w.key);
      applied->unknown = count;  // until its keys are read
      outcome.now = storeKeyStates(config.client, keys, deadlineAfter(config.timeout));
      applied->unknown = 0;
    }
    if (outcome.result != TxnOutcome::Result::Applied) {
      Settlement s = settle(txn, outcome.now);
      if (outcome.result == TxnOutcome::Result::Unanswered && s.allUntouched) {
        if (++resends > kResends) throw Error(outcome.refusal);
        continue;
      }
      if (s.changedByOther >= 0) {
        applied->changes += s.asPlanned;
        return conflict(txn[s.changedByOther], outcome.now[s.changedByOther], revision);
      }
      if (s.asPlanned != count) throw Error("the store refused a transaction's guard although none of its keys changed");
    }
    ++applied->transactions;
    applied->changes += count;
    start += count;
    resends = 0;
  }
  return "";
}

}  // namespace

std::string applyChanges(const Config& config, const Plan& plan, int64_t revision, const WriteFence& fence,
                         ApplyProgress* applied, const std::function<bool()>& stopRequested) {
  if (stopRequested && stopRequested()) {
    applied->stopped = true;
    return "";
  }
  size_t writesPerTxn = kMaxWritesPerTxn - fence.keys.size();
  std::vector<GuardedWrite> batch;
  size_t batchBytes = 0;
  for (const Change& change : plan.changes) {
    if (change.kind == ChangeKind::Keep) continue;
    GuardedWrite write = writeOf(change);
    size_t bytes = guardedWriteBytes(write);
    if (!batch.empty() && (batch.size() >= writesPerTxn || batchBytes + bytes > kMaxTxnBytes)) {
      std::string stopped = applyBatch(config, batch, fence, revision, applied, &writesPerTxn);
      if (!stopped.empty()) return stopped;
      batch.clear();
      batchBytes = 0;
      if (stopRequested && stopRequested()) {
        applied->stopped = true;
        return "";
      }
    }
    batch.push_back(write);
    batchBytes += bytes;
  }
  return batch.empty() ? "" : applyBatch(config, batch, fence, revision, applied, &writesPerTxn);
}

namespace {

// Applies the run's plan; another writer's change of a planned key ends the run.
void applyPlan(const Config& config, const SyncRequest& request, SyncRun* run) {
  run->applying = true;
  std::string stopped =
      applyChanges(config, run->plan, run->revision, run->lock.fence, &run->applied, request.stopRequested);
  if (!stopped.empty()) throw Error(stopped + "; run keyloom-sync again to see the new plan");
}

// Writes text to standard output; a plan or outcome that cannot be shown in full is a failure.
void say(const std::string& text) {
  if (int err = writeFully(STDOUT_FILENO, text)) throw Error("write standard output: " + systemReason(err));
}

// A line for standard error: the text as it is, or with -json a JSON line as the store client
// writes its own, {"level", "ts", "msg"}, so that a log collector reads every line alike.
std::string stderrLine(bool json, const char* level, std::string_view text) {
  if (!json) return std::string(text) + "\n";
  std::string line = "{\"level\":\"" + std::string(level) + "\",\"ts\":";
  appendJsonString(&line, logTimestamp());
  line += ",\"msg\":";
  appendJsonString(&line, text);
  return line + "}\n";
}

// Writes the warnings on standard error, each on a line of its own.
void warn(const std::vector<std::string>& warnings, bool json) {
  std::string text;
  for (const std::string& w : warnings) text += stderrLine(json, "warn", w);
  writeFully(STDERR_FILENO, text);
}

// Writes a note (a line for information, not a warning) on standard error.
void tell(const std::string& note, bool json) { writeFully(STDERR_FILENO, stderrLine(json, "info", note)); }

}  // namespace

namespace {

// Says on standard error when a watcher keeps the run's scope: it will restore what differs from
// its own files, whatever this run writes. Its key lies in the ranges the plan read.
void noteWatchers(const SyncRequest& request, const SyncRun& run) {
  std::vector<std::string> directories =
      watcherDirectories(request.owned, request.scopeRoot, wantedPaths(run.wanted));
  NextStoredPair next = storedPairs(run);
  StoredPair pair;
  while (next(&pair))
    if (isWatcherKeyIn(directories, pair.key)) return tell(watcherNote(pair.value), request.json);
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
  LockRequest lock{lockDirectories(request.lockPath, request.owned, request.scopeRoot, paths), thisHolder(), kLockTtl,
                   request.lockTimeout, config.timeout, request.stopDescriptor};
  if (lock.directories.empty()) return;
  bool waited = false;
  run->lock = takeLock(config.client, lock, [&](const std::string& directory, const std::string& holder) {
    waited = true;
    writeFully(STDERR_FILENO, stderrLine(request.json, "info",
                                         "waiting for the lock " + shownKey(directory) + ", held by " + holder +
                                             ", up to " + formatDuration(request.lockTimeout)));
  });
  if (waited && !run->lock.stopped)
    writeFully(STDERR_FILENO, stderrLine(request.json, "info",
                                         "took the lock after waiting " +
                                             formatDuration(run->lock.waited / 1'000'000 * 1'000'000) +
                                             "; the store is read now"));
}

void releaseRunLock(const Config& config, SyncRun* run) { releaseLock(config.client, &run->lock, config.timeout); }

namespace {

// The top-level paths of the keys a plan writes.
std::vector<std::string_view> changedPaths(const Plan& plan) {
  std::vector<std::string_view> paths;
  for (const Change& change : plan.changes)
    if (change.kind != ChangeKind::Keep) paths.push_back(topLevelPath(change.key));
  return paths;
}

// The key that seals saved plans, from KEYLOOM_SYNC_PLAN_KEY; "" when it is not set, and then
// plans carry a checksum only. A variable set but empty is refused rather than taken for no key,
// since a secret missing from a CI job often arrives as an empty variable.
std::string planSealKey() {
  const char* key = std::getenv("KEYLOOM_SYNC_PLAN_KEY");
  if (key && *key == '\0')
    throw Error("KEYLOOM_SYNC_PLAN_KEY is set but empty: set it to the key that seals saved plans, or unset it");
  return key ? key : "";
}

// The id of the cluster the run read, 0 when it read nothing.
uint64_t clusterIdOf(const SyncRun& run) { return run.ranges.empty() ? 0 : run.ranges.front().clusterId; }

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

// A run asked to stop while it waited for the lock: nothing was read or written.
int stoppedWaiting(SyncRun* run) {
  run->applied.stopped = true;
  return 0;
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

// The -plan run: the saved plan shown, then, unless it is a dry run, applied under the lock when
// none of its keys moved. A plan whose result the store holds already is reported so, with status
// 0 also for a dry run: applying it would change nothing.
int applySavedPlan(const Config& config, const SyncRequest& request, SyncRun* run) {
  run->saved = parseSavedPlan(readFile(request.planFile), request.planFile, planSealKey());
  run->plan = planOf(run->saved);
  run->revision = run->saved.revision;
  run->planned = true;
  if (!request.json) say(planLines(run->plan, request.style) + summaryLine(run->plan));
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
          " every key holds what the plan writes; nothing was written\n");
    if (!run->alreadyApplied && request.dryRun && !request.json)
      say("the plan still applies at revision " + std::to_string(checked) + "\n");
    if (!run->alreadyApplied && !request.dryRun) {
      applyPlan(config, request, run);
      if (!request.json)
        say("applied " + counted(run->applied.changes, "change") + " in " +
            counted(run->applied.transactions, "transaction") + "\n");
    }
  }
  releaseRunLock(config, run);
  if (request.json) say(planJson(run->plan, run->revision, runOutcome(request, *run, ""), request.style.redact));
  return request.dryRun && !run->plan.inSync() && !run->alreadyApplied ? 1 : 0;
}

}  // namespace

std::string appliedBeforeFailure(const SyncRun& run) {
  size_t total = run.plan.writes(), done = run.applied.changes;
  std::string text = std::to_string(done) + " of " + counted(total, "change") +
                     (done == 1 || total == 1 ? " is" : " are") + " in the store as planned (" +
                     counted(run.applied.transactions, "transaction") + " applied); each transaction is all or nothing\n";
  if (run.applied.unknown)
    text += "whether a transaction of " + counted(run.applied.unknown, "change") +
            " was applied is unknown: its answer was lost and its keys could not be read\n";
  return text;
}

RunOutcome runOutcome(const SyncRequest& request, const SyncRun& run, const std::string& error) {
  return RunOutcome{request.dryRun, run.applied, error, &run.warnings, run.applied.unknown, run.alreadyApplied};
}

int syncStore(const Config& config, const SyncRequest& request, SyncRun* run) {
  if (!request.planFile.empty()) return applySavedPlan(config, request, run);
  std::string sealKey = request.out.empty() ? "" : planSealKey();
  readWanted(request.files, run);
  warn(run->warnings, request.json);
  if (!request.dryRun) takeRunLock(config, request, wantedPaths(run->wanted), run);
  if (run->lock.stopped) return stoppedWaiting(run);
  readStored(config, request, run, run->wanted);
  if (!request.watching) noteWatchers(request, *run);
  run->plan = makePlan(run->wanted, storedPairs(*run), {request.owned, request.scopeRoot}, request.prune);
  refuseConflicts(run->plan, run->wanted, request.style.redact);
  run->planned = true;
  if (!request.json) say(planLines(run->plan, request.style) + summaryLine(run->plan));
  if (std::string why = refusal(request, run->plan, run->wanted); !why.empty())
    throw Error(why + "; nothing was written");
  if (!request.out.empty())
    writePlanFile(request.out, savedPlanText(run->plan, {request.owned, request.scopeRoot}, request.prune,
                                             run->revision, clusterIdOf(*run), sealKey));
  if (!request.dryRun && !run->plan.inSync()) {
    applyPlan(config, request, run);
    if (!request.json)
      say((run->applied.stopped ? "stopped by a signal after " : "applied ") + counted(run->applied.changes, "change") +
          " in " + counted(run->applied.transactions, "transaction") + "\n");
  }
  releaseRunLock(config, run);
  if (request.json) say(planJson(run->plan, run->revision, runOutcome(request, *run, ""), request.style.redact));
  return request.dryRun && !run->plan.inSync() ? 1 : 0;
}
