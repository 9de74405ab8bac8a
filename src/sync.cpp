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

void readStored(const Config& config, const SyncRequest& request, SyncRun* run) {
  for (const KeyRange& range : rangesToRead(run->wanted, request.owned)) {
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

std::string applyChanges(const Config& config, const Plan& plan, int64_t revision, ApplyProgress* applied) {
  size_t writesPerTxn = kMaxWritesPerTxn;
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

}  // namespace

std::string appliedBeforeFailure(const SyncRun& run) {
  return std::to_string(run.applied.changes) + " of " + counted(run.plan.writes(), "change") + " were applied, in " +
         counted(run.applied.transactions, "transaction") + "; each transaction is all or nothing\n";
}

int syncStore(const Config& config, const SyncRequest& request, SyncRun* run) {
  readWanted(request.file, run);
  readStored(config, request, run);
  run->plan = makePlan(run->wanted, storedPairs(*run), request.owned, request.prune);
  run->planned = true;
  if (!request.json) say(planLines(run->plan, request.colour) + summaryLine(run->plan));
  if (!request.dryRun && !run->plan.inSync()) {
    std::string conflictText = applyChanges(config, run->plan, run->revision, &run->applied);
    if (!conflictText.empty()) throw Error(conflictText + "; run keyloom-sync again to see the new plan");
    if (!request.json)
      say("applied " + counted(run->applied.changes, "change") + " in " +
          counted(run->applied.transactions, "transaction") + "\n");
  }
  if (request.json) say(planJson(run->plan, run->revision, RunOutcome{request.dryRun, run->applied, ""}));
  return request.dryRun && !run->plan.inSync() ? 1 : 0;
}
